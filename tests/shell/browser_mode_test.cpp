// The real program in browser mode, driven over HTTP as its page drives it,
// against a real sshd, a real HTTP service behind it, the real keyring of the
// test world and a real default-browser handler.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "bridge_client.h"
#include "platform/instance.h"
#include "recording_desktop.h"
#include "support/keys.h"
#include "support/net.h"
#include "support/process.h"
#include "support/services.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// zevrin-connect started as a user would, its standard output and error
// captured in one file.
class Program {
 public:
  // Starts the binary and polls its captured output for the announced address, up to 600 times
  // with a 50 ms pause, so for about 30 seconds. Gives nullptr when the process cannot be spawned
  // or does not announce itself, so callers check the pointer before they use client.
  static std::unique_ptr<Program> Start(const support::EnvAdditions& env, std::vector<std::string> args) {
    auto p = std::unique_ptr<Program>(new Program());
    std::vector<std::string> argv{ZEVRIN_CONNECT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // The object has to exist before the spawn, because the output path lies in the temporary
    // folder it owns.
    auto child = support::ChildProcess::Spawn(argv, env, p->output(), support::ChildProcess::Group::Own);
    if (!child) return nullptr;
    p->child.emplace(std::move(*child));
    // Group 1 is the whole address, group 2 the port and group 3 the hex token. The closing
    // newline matters: the file may be read while the line is still being written, and without it
    // a token cut short would match as well.
    const std::regex line(R"(Zevrin Connect is running at (http://127\.0\.0\.1:([0-9]+)/#([0-9a-f]+))\n)");
    for (int i = 0; i < 600; ++i) {
      std::smatch m;
      // The match holds iterators into this string, so the string needs a name and must live as
      // long as m is read.
      std::string text = p->Output();
      if (std::regex_search(text, m, line)) {
        p->address = m[1];
        p->client.emplace(std::stoi(m[2]), m[3]);
        return p;
      }
      // An early exit ends the wait at once instead of using up the 30 seconds, and the failure
      // below then shows what was printed.
      if (!p->child->Running()) break;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the program did not announce its address:\n" << p->Output();
    return nullptr;
  }

  // Reads the whole file anew on each call; a file that does not exist yet counts as empty output.
  std::string Output() const { return fs::exists(output()) ? support::ReadFile(output()) : ""; }
  fs::path output() const { return dir / "output.txt"; }

  // Sends sig and returns the exit code.
  std::optional<int> Stop(int sig) {
    // The result is an optional, and an empty one is unequal to any number, so a test that expects
    // 0 also fails when Wait yields no exit code.
    child->Signal(sig);
    return child->Wait(60s);
  }

  // The address as announced, with the token after the '#'. Cutting it at the '#' leaves the
  // page's address without its key.
  std::string address;
  // Empty until Start has read the port and token from the output.
  std::optional<shelltest::BridgeClient> client;
  std::optional<support::ChildProcess> child;

 private:
  // Being private, it leaves Start as the way to get a Program. It is also why Start calls new:
  // std::make_unique could not reach this constructor.
  Program() = default;
  support::TempDir dir;
};

// The folder where the tests look for connect.log and instance.lock and plant profiles.json or
// known_hosts. A test that plants a file before the program has run must create the folder first.
std::string configDir(const shelltest::RecordingDesktop& desktop) {
  return (desktop.config() / "Zevrin" / "Connect").string();
}

// Every file under dir, read whole.
std::string allFiles(const fs::path& dir) {
  // The texts are joined without a separator and in no defined order, so the result suits a search
  // for a string but not a comparison. A missing dir makes the iterator throw.
  std::string text;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) text += support::ReadFile(e.path());
  }
  return text;
}

// Keeps two failures apart: "refused" means that no connection to the port could be made, while an
// empty string means that one was made but the read gave nothing.
std::string fetchThrough(int port) {
  support::Fd s = support::ConnectLoopback(port);
  if (!s.valid()) return "refused";
  // Connection: close asks the server to hang up after its answer, which is what lets the read to
  // end of file finish before its 20 seconds are over.
  support::SendAll(s.get(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return support::ReadToEof(s.get(), 20s).value_or("");
}

TEST(BrowserMode, ConnectsThroughARealSshdEndToEnd) {
  auto sshd = support::Sshd::Start({.hostKeyTypes = {"ed25519"}});
  ASSERT_TRUE(sshd);
  // Has to come before the password is read, since the optional is dereferenced on the next line.
  SKIP_WITHOUT_PASSWORD_LOGIN(*sshd);
  const std::string password = *sshd->password();
  auto service = support::HttpServer::Start();
  ASSERT_TRUE(service);
  shelltest::RecordingDesktop desktop;
  support::TempDir keys;
  const std::string passphrase = "correct horse battery 7Zq";
  fs::path key = support::MakeKey(keys.path(), {"ed25519", passphrase});
  ASSERT_TRUE(sshd->AuthorizeKey(key));

  // With --no-open the program's own address is not handed to the browser, so the first line the
  // desktop records further down is the backup console's.
  auto program = Program::Start(desktop.Env(), {"--browser", "--no-open"});
  ASSERT_TRUE(program);
  const shelltest::BridgeClient& app = *program->client;

  EXPECT_EQ(app.Result("StartupError", json::array()), "");
  EXPECT_EQ(app.Result("ListProfiles", json::array()), json::array());

  const int localPort = support::FindFreePort();
  // The last entry is a key unknown to the program; the save must succeed in spite of it.
  json profile = {{"name", "Backup"},
                  {"type", "backup"},
                  {"sshHost", "127.0.0.1"},
                  {"sshPort", sshd->port()},
                  {"username", sshd->user()},
                  {"authMethod", "password"},
                  {"remoteHost", "127.0.0.1"},
                  {"remotePort", service->port()},
                  {"localPort", localPort},
                  {"connectTimeoutSec", 15},
                  {"someKeyTheProgramDoesNotKnow", true}};
  // The second argument carries the secrets. It is empty here, so the reply must report no saved
  // password.
  json saved = app.Result("SaveProfile", json::array({profile, json::object()}));
  const std::string id = saved["profile"]["id"];
  ASSERT_EQ(id.size(), 32u);
  EXPECT_FALSE(saved["hasSavedPassword"]);
  EXPECT_EQ(saved["status"]["state"], "disconnected");
  // The endpoint's port is already filled in while the tunnel is down.
  EXPECT_EQ(saved["status"]["endpointPort"], localPort);

  // No password typed or saved: the program asks before dialling.
  json r = app.Result("Connect", json::array({id, json::object()}));
  EXPECT_FALSE(r["ok"]);
  EXPECT_TRUE(r["needsPassword"]);
  EXPECT_EQ(r["message"], "SSH password is required");

  // The first dial meets an unknown host key.
  r = app.Result("Connect", json::array({id, {{"password", password}}}));
  EXPECT_FALSE(r["ok"]);
  EXPECT_TRUE(r["needsHostApproval"]) << r.dump();
  EXPECT_EQ(r["keyType"], "ssh-ed25519");
  // Computed from the server's own public key file, so the program's answer is compared with an
  // independent value.
  const std::string serverFingerprint = support::Fingerprint(sshd->HostKeyPub("ed25519"));
  EXPECT_EQ(r["fingerprint"], serverFingerprint);
  // Compares the complete reply, so a result of null is told apart from an error or an extra
  // field.
  EXPECT_EQ(app.Call("ApproveHostKey", json::array({id, serverFingerprint})), json({{"result", nullptr}}));

  // The password is sent again because the attempt before did not ask for it to be saved. From
  // here on, Connect calls for this profile pass no secrets.
  r = app.Result("Connect", json::array({id, {{"password", password}, {"savePassword", true}}}));
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["status"]["state"], "connected");
  EXPECT_TRUE(r["status"]["remoteReachable"]);
  EXPECT_EQ(r["message"], "Connected.");

  // A request through the local port reaches the service behind sshd, and
  // the backup console was handed to the default browser.
  EXPECT_NE(fetchThrough(localPort).find(support::HttpServer::kDefaultBody), std::string::npos);
  const std::string console = "http://127.0.0.1:" + std::to_string(localPort) + "/\n";
  EXPECT_EQ(desktop.WaitForLines(1), console);
  // Result also returns null when the reply has no result, but it records a test failure of its
  // own in that case.
  EXPECT_EQ(app.Result("OpenBackup", json::array({id})), nullptr);
  // The recorder's text accumulates: the second opening adds a second line to the first.
  EXPECT_EQ(desktop.WaitForLines(2), console + console);

  json list = app.Result("ListProfiles", json::array());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"]["state"], "connected");
  EXPECT_TRUE(list[0]["hasSavedPassword"]);
  // Connecting a running profile again counts as success, and the message is what tells it from a
  // fresh connection.
  r = app.Result("Connect", json::array({id, json::object()}));
  EXPECT_TRUE(r["ok"]);
  EXPECT_EQ(r["message"], "Already connected.");

  json stopped = app.Result("Disconnect", json::array({id}));
  EXPECT_EQ(stopped["state"], "disconnected");
  EXPECT_EQ(fetchThrough(localPort), "refused");

  // The server's key changes: the program refuses it and names both keys.
  fs::path other = support::MakeKey(keys.path(), {"ed25519"});
  // Replaces the approved entry with a different key for the same [host]:port. The server still
  // presents its old key, so that one is reported as fingerprint and the planted one as
  // expectedFingerprint.
  support::WriteFile(fs::path(configDir(desktop)) / "known_hosts",
                     "[127.0.0.1]:" + std::to_string(sshd->port()) + " " + support::PublicKeyLine(other) + "\n");
  r = app.Result("Connect", json::array({id, json::object()}));
  EXPECT_FALSE(r["ok"]);
  EXPECT_TRUE(r["hostKeyChanged"]) << r.dump();
  // A changed key must not come back as a plain approval question; the entry has to be forgotten
  // first, after which the key counts as unknown again.
  EXPECT_FALSE(r["needsHostApproval"]);
  EXPECT_EQ(r["fingerprint"], serverFingerprint);
  EXPECT_EQ(r["expectedFingerprint"], support::Fingerprint(other));
  EXPECT_EQ(app.Result("ForgetHostKey", json::array({id})), nullptr);
  r = app.Result("Connect", json::array({id, json::object()}));
  EXPECT_TRUE(r["needsHostApproval"]) << r.dump();
  // Needed for the rest of the test: the database profile below dials the same host and port and
  // gets as far as its passphrase question without an approval of its own.
  EXPECT_EQ(app.Result("ApproveHostKey", json::array({id, serverFingerprint})), nullptr);

  // A database profile with an encrypted key: the passphrase is asked for,
  // then typed and saved.
  const int dbPort = support::FindFreePort();
  // The HTTP service stands in for the database, since the tunnel carries bytes without regard to
  // the profile's type. The key file is the encrypted one authorized at the start.
  json db = {{"name", "Database"},          {"type", "postgres"},     {"sshHost", "127.0.0.1"},
             {"sshPort", sshd->port()},     {"username", sshd->user()}, {"authMethod", "privatekey"},
             {"privateKeyPath", key.string()}, {"remoteHost", "127.0.0.1"}, {"remotePort", service->port()},
             {"localPort", dbPort}};
  const std::string dbId = app.Result("SaveProfile", json::array({db, json::object()}))["profile"]["id"];
  r = app.Result("Connect", json::array({dbId, json::object()}));
  EXPECT_TRUE(r["needsPassphrase"]) << r.dump();
  EXPECT_EQ(r["message"], "SSH private key passphrase is required");
  r = app.Result("Connect", json::array({dbId, {{"passphrase", passphrase}, {"savePassphrase", true}}}));
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_NE(fetchThrough(dbPort).find(support::HttpServer::kDefaultBody), std::string::npos);
  json details = app.Result("ConnectionDetails", json::array({dbId}));
  EXPECT_EQ(details, json({{"host", "127.0.0.1"},
                           {"port", dbPort},
                           {"text", "Host: 127.0.0.1\nPort: " + std::to_string(dbPort) + "\n"}}));
  EXPECT_EQ(app.Result("Disconnect", json::array({dbId}))["state"], "disconnected");
  EXPECT_EQ(desktop.WaitForLines(2), console + console);  // no browser for a database

  // A tunnel left running is stopped by the orderly exit on SIGTERM.
  r = app.Result("Connect", json::array({id, json::object()}));
  ASSERT_TRUE(r["ok"]) << r.dump();
  // Zero shows that the program handled the signal. Death by an unhandled SIGTERM, which is signal
  // 15, would be reported as 128 + 15 = 143.
  EXPECT_EQ(program->Stop(SIGTERM), 0);
  EXPECT_EQ(fetchThrough(localPort), "refused");

  // Read after the exit, so that the shutdown line is in it as well.
  std::string log = support::ReadFile(fs::path(configDir(desktop)) / "connect.log");
  // Checks presence, not order. The last element is spelled std::string because the elements of
  // the braced list must share one type, and the others are already strings.
  for (const std::string& expected :
       {"saved profile " + id + " (Backup)", "host key unknown for profile " + id,
        "approved host key for profile " + id, "connecting profile " + id + " to 127.0.0.1:" + std::to_string(sshd->port()),
        "connected profile " + id + " listener=127.0.0.1:" + std::to_string(localPort) + " remote=true",
        "disconnected profile " + id, "host key changed for profile " + id,
        "forgot saved host key for profile " + id,
        "connect failed for profile " + dbId + ": SSH private key passphrase is required",
        std::string("application shutdown")}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
  // The secrets went to the keyring and the SSH server, nowhere else.
  std::string files = allFiles(configDir(desktop)) + program->Output();
  // Covers the files below the configuration folder, the log and known_hosts among them, and what
  // the program printed up to its exit.
  EXPECT_EQ(files.find(password), std::string::npos);
  EXPECT_EQ(files.find(passphrase), std::string::npos);
}

TEST(BrowserMode, AnUndecodableProfileFileIsTheAnswerOfEveryGuardedMethod) {
  shelltest::RecordingDesktop desktop;
  fs::create_directories(configDir(desktop));
  // Written before the start, and cut off in the middle of an array so that it cannot be parsed.
  support::WriteFile(fs::path(configDir(desktop)) / "profiles.json", "{\"profiles\": [");
  auto program = Program::Start(desktop.Env(), {"--browser", "--no-open"});
  ASSERT_TRUE(program);
  const shelltest::BridgeClient& app = *program->client;

  json startupError = app.Result("StartupError", json::array());
  ASSERT_TRUE(startupError.is_string());
  // Pins the prefix alone; the details after it may vary. The full text is kept and compared with
  // the other answers below.
  EXPECT_TRUE(startupError.get<std::string>().starts_with("profiles file is not valid: ")) << startupError;
  const json anyProfile = {{"name", "x"}};
  // The id "0123" belongs to no profile. The startup error must win over any complaint about the
  // arguments.
  const std::vector<std::pair<std::string, json>> calls = {
      {"ListProfiles", json::array()},
      {"SaveProfile", json::array({anyProfile, json::object()})},
      {"DeleteProfile", json::array({"0123"})},
      {"Connect", json::array({"0123", json::object()})},
      {"Disconnect", json::array({"0123"})},
      {"OpenBackup", json::array({"0123"})},
      {"ConnectionDetails", json::array({"0123"})},
      {"ApproveHostKey", json::array({"0123", "SHA256:x"})},
      {"ForgetHostKey", json::array({"0123"})},
  };
  for (const auto& [method, args] : calls) {
    // Call still expects status 200: a method's failure travels in the reply's error field, not in
    // the HTTP status.
    EXPECT_EQ(app.Call(method, args), json({{"error", startupError}})) << method;
  }
  // The broken file is left as it was for the user to repair.
  EXPECT_EQ(support::ReadFile(fs::path(configDir(desktop)) / "profiles.json"), "{\"profiles\": [");
  EXPECT_EQ(program->Stop(SIGINT), 0);
}

// The page as a real browser renders it once its scripts have run, or
// nullopt when no Chromium is installed.
std::optional<std::string> renderedPage(const std::string& address) {
  if (!fs::exists("/usr/bin/chromium")) return std::nullopt;
  // A fresh profile folder for each run keeps one rendering from seeing what another one stored.
  support::TempDir profile;
  // The virtual time budget lets the page's timers run through 5000 ms of simulated time before
  // the DOM is printed. Chromium refuses to run as root unless --no-sandbox is given.
  support::CommandResult r = support::RunCommand(
      {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--user-data-dir=" + profile.path().string(), "--virtual-time-budget=5000", "--dump-dom", address},
      "", {}, 90s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

TEST(BrowserMode, OpensItsAddressInTheDefaultBrowserAndEndsOnSigint) {
  shelltest::RecordingDesktop desktop;
  auto program = Program::Start(desktop.Env(), {"--browser"});
  ASSERT_TRUE(program);
  // Start's pattern admits hex digits alone, so 64 characters stand for 32 bytes.
  EXPECT_EQ(program->client->token().size(), 64u);
  // The browser is handed a launch file of the user's own that forwards it
  // to the address, so the token is on no command line.
  std::string opened = desktop.WaitForLines(1);
  EXPECT_EQ(opened.find(program->client->token()), std::string::npos);
  if (opened.starts_with("file://")) opened.erase(0, 7);  // GIO may pass the path
  const std::string folder = (desktop.runtime() / "zevrin-connect").string();
  ASSERT_TRUE(opened.starts_with(folder + "/") && opened.ends_with(".html\n")) << opened;
  // Cuts the newline that ends the recorded line.
  const fs::path launch = opened.substr(0, opened.size() - 1);
  struct stat st {};
  ASSERT_EQ(stat(launch.c_str(), &st), 0);
  // The mask removes the file type from st_mode but keeps the setuid, setgid and sticky bits, so
  // those would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The closing quote is part of the search, so the address must stand there complete, with the
  // token at its end.
  EXPECT_NE(support::ReadFile(launch).find("content=\"0; url=" + program->address + "\""), std::string::npos);
  // A real browser follows it to the page, which reaches the program.
  if (auto page = renderedPage("file://" + launch.string())) {
    // Without Chromium this step alone is passed over and the rest of the test still runs.
    EXPECT_NE(page->find("Add a connection"), std::string::npos) << *page;
  }
  // The page the browser gets installs the bridge before the page's scripts.
  shelltest::HttpReply page = program->client->Get("/");
  EXPECT_EQ(page.status, 200);
  // Scripts of this kind run in document order, so being first in the head puts the bridge in
  // place before the others. The request carried no token, so the page itself is served without
  // one.
  EXPECT_NE(page.body.find("<head><script src=\"./assets/zevrin-bridge.js\"></script>"), std::string::npos);
  EXPECT_EQ(program->Stop(SIGINT), 0);
  EXPECT_FALSE(support::ConnectLoopback(program->client->port()).valid());
  // The launch file holds the token, so it must go when the program ends.
  EXPECT_FALSE(fs::exists(launch));
}

TEST(BrowserMode, OneProgramRunsAtATime) {
  shelltest::RecordingDesktop desktop;
  auto first = Program::Start(desktop.Env(), {"--browser", "--no-open"});
  ASSERT_TRUE(first);
  // The address without '#' and token, which is the form that other starts may see.
  const std::string place = "http://127.0.0.1:" + std::to_string(first->client->port()) + "/";
  // A second start, in either mode, says where the first one runs and ends.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{ZEVRIN_CONNECT_BINARY, "--browser", "--no-open"}, {ZEVRIN_CONNECT_BINARY}}) {
    support::CommandResult r = support::RunCommand(args, "", desktop.Env());
    // The argument count names the failing case: 3 for browser mode, 1 for the plain start.
    EXPECT_EQ(r.exitCode, 1) << args.size();
    EXPECT_EQ(r.err, "Zevrin Connect is already running at " + place +
                         "\nOpen the address it printed when it started; that one holds the run's key.\n");
    EXPECT_EQ(r.out, "");
  }
  // What the second start read holds no token.
  const fs::path lockFile = fs::path(configDir(desktop)) / "instance.lock";
  EXPECT_EQ(support::ReadFile(lockFile), place + "\n");
  struct stat st {};
  ASSERT_EQ(stat(lockFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(first->Stop(SIGINT), 0);

  // Once it has ended the next start runs; one killed outright blocks no one.
  auto second = Program::Start(desktop.Env(), {"--browser", "--no-open"});
  ASSERT_TRUE(second);
  second->child->Signal(SIGKILL);
  // SIGKILL is signal 9, so this is 137. It cannot be caught, so the program had no chance to tidy
  // up, and the third start shows that what it left behind does not count as a running program.
  EXPECT_EQ(second->child->Wait(60s), 128 + SIGKILL);
  auto third = Program::Start(desktop.Env(), {"--browser", "--no-open"});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Stop(SIGTERM), 0);

  // A program that left no address (a window) is named plainly.
  auto held = platform::InstanceLock::Take(lockFile.string());
  // The test process holds the lock itself here. Without it the start below would find nothing in
  // its way and would not end by itself.
  ASSERT_TRUE(held && held->Held());
  support::CommandResult r =
      support::RunCommand({ZEVRIN_CONNECT_BINARY, "--browser", "--no-open"}, "", desktop.Env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Zevrin Connect is already running.\n");
}

TEST(BrowserMode, ARealBrowserReachesTheProgramThroughTheBridge) {
  shelltest::RecordingDesktop desktop;
  // No keyring behind the session bus: the program works all the same, and
  // its page says that typed secrets cannot be saved.
  support::TempDir nowhere;
  support::EnvAdditions env = desktop.Env();
  // Points the session bus at a socket path in an empty folder, where nothing listens.
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (nowhere / "no-bus").string();
  auto program = Program::Start(env, {"--browser", "--no-open"});
  ASSERT_TRUE(program);
  json profile = {{"name", "Rendered through the bridge"}, {"type", "postgres"}, {"sshHost", "127.0.0.1"},
                  {"username", "me"}, {"authMethod", "agent"}};
  // The value is not needed, but Result fails the test if the profile is refused.
  program->client->Result("SaveProfile", json::array({profile, json::object()}));
  auto page = renderedPage(program->address);
  if (!page) GTEST_SKIP() << "Chromium is not installed";
  EXPECT_NE(page->find("Rendered through the bridge"), std::string::npos) << *page;
  const std::string notice =
      "No credential store is reachable: passwords and passphrases can be typed but not saved.";
  EXPECT_NE(page->find(notice), std::string::npos) << *page;
  // Without the token the page gets nothing from the program.
  auto without = renderedPage(program->address.substr(0, program->address.find('#')));
  // Both texts were found with the token, so their absence here comes from the missing token. The
  // optional needs no check, because Chromium was found a moment ago.
  EXPECT_EQ(without->find("Rendered through the bridge"), std::string::npos);
  EXPECT_EQ(without->find(notice), std::string::npos);
  EXPECT_EQ(program->Stop(SIGTERM), 0);
}

TEST(BrowserMode, ARealBrowserShowsTheStartupError) {
  shelltest::RecordingDesktop desktop;
  fs::create_directories(configDir(desktop));
  support::WriteFile(fs::path(configDir(desktop)) / "profiles.json", "[");
  auto program = Program::Start(desktop.Env(), {"--browser", "--no-open"});
  ASSERT_TRUE(program);
  auto page = renderedPage(program->address);
  if (!page) GTEST_SKIP() << "Chromium is not installed";
  EXPECT_NE(page->find("profiles file is not valid: "), std::string::npos) << *page;
  EXPECT_EQ(program->Stop(SIGTERM), 0);
}

TEST(BrowserMode, HelpAndOptionErrors) {
  support::CommandResult help = support::RunCommand({ZEVRIN_CONNECT_BINARY, "--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* option : {"--browser", "--port N", "--no-open", "--help"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  // An unknown option, a missing value, a port above 65535 and a port without browser mode. The
  // first list names its type because the type cannot be deduced from bare braces. The copies are
  // by value so that the binary can be put in front.
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"}, {"--browser", "--port"},
                                        {"--browser", "--port", "70000"}, {"--port", "8080"}}) {
    args.insert(args.begin(), ZEVRIN_CONNECT_BINARY);
    support::CommandResult r = support::RunCommand(args);
    // Wrong usage gives 2, whereas a failed start such as a taken port gives 1.
    EXPECT_EQ(r.exitCode, 2) << args[1];
    EXPECT_NE(r.err.find("Usage: zevrin-connect"), std::string::npos);
  }
}

TEST(BrowserMode, VersionPrintsTheProgramsVersion) {
  support::CommandResult r = support::RunCommand({ZEVRIN_CONNECT_BINARY, "--version"});
  EXPECT_EQ(r.exitCode, 0);
  // The literals are joined at compile time, so ZEVRIN_VERSION has to be a string literal macro.
  EXPECT_EQ(r.out, "zevrin-connect " ZEVRIN_VERSION "\n");
  EXPECT_EQ(r.err, "");
}

TEST(BrowserMode, APortThatIsTakenIsReportedAsAnError) {
  shelltest::RecordingDesktop desktop;
  // Port 0 lets the system choose a free port. The descriptor stays open to the end of the test,
  // which keeps the port taken while the program tries it.
  support::Fd taken = support::ListenLoopback(0);
  ASSERT_TRUE(taken.valid());
  int port = support::LocalPort(taken.get());
  support::EnvAdditions env = desktop.Env();
  support::CommandResult r =
      support::RunCommand({ZEVRIN_CONNECT_BINARY, "--browser", "--no-open", "--port", std::to_string(port)}, "", env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Error: could not listen on 127.0.0.1:" + std::to_string(port) + "\n");
}

}  // namespace
