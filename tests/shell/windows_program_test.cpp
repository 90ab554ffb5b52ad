// The Windows build of the program (build/windows/zevrin-connect.exe) under
// Wine, in browser mode, driven over its bridge from Linux as its page
// drives it: a tunnel through a real Linux sshd carries data byte-exact, its
// password is saved in Wine's Credential Manager and used again, and the
// file manager uploads and downloads a file. Skipped when there is no
// Windows build or no Wine.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "bridge_client.h"
#include "support/eventually.h"
#include "support/net.h"
#include "support/process.h"
#include "support/services.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "wine_world.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// zevrin-connect.exe started by wine as a user would start it from a
// console, its output captured in one file.
class WindowsProgram {
 public:
  static std::unique_ptr<WindowsProgram> Start(const shelltest::WineWorld& world, std::vector<std::string> args) {
    auto p = std::unique_ptr<WindowsProgram>(new WindowsProgram());
    std::vector<std::string> argv{"wine", (shelltest::WindowsBuild() / "zevrin-connect.exe").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = support::ChildProcess::Spawn(argv, world.Env(), p->output(), support::ChildProcess::Group::Own);
    if (!child) return nullptr;
    p->child.emplace(std::move(*child));
    // Windows' C runtime ends the line with CR LF.
    const std::regex line(R"(Zevrin Connect is running at (http://127\.0\.0\.1:([0-9]+)/#([0-9a-f]+))\r?\n)");
    std::smatch m;
    std::string text;
    bool announced = support::Eventually(
        [&] {
          text = p->Output();
          return std::regex_search(text, m, line) || !p->child->Running();
        },
        120s);
    if (announced && std::regex_search(text, m, line)) {
      p->address = m[1];
      p->client.emplace(std::stoi(m[2]), m[3]);
      return p;
    }
    ADD_FAILURE() << "the Windows program did not announce its address:\n" << p->Output();
    return nullptr;
  }

  std::string Output() const { return fs::exists(output()) ? support::ReadFile(output()) : ""; }

  std::string address;
  std::optional<shelltest::BridgeClient> client;
  std::optional<support::ChildProcess> child;

 private:
  WindowsProgram() = default;
  fs::path output() const { return dir / "output.txt"; }
  support::TempDir dir;
};

// Random bytes, so that a misplaced block shows up in a comparison.
std::string noise(size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return out;
}

// Sends data through the forward at localPort to the echo service and
// returns what came back once the service closed; the reading runs beside
// the writing, or both sides' buffers would fill and stall the copy.
std::optional<std::string> echoThrough(int localPort, const std::string& data) {
  support::Fd s = support::ConnectLoopback(localPort);
  if (!s.valid()) return std::nullopt;
  std::optional<std::string> back;
  std::thread reader([&] { back = support::ReadToEof(s.get(), 120s); });
  bool sent = support::SendAll(s.get(), data);
  shutdown(s.get(), SHUT_WR);
  reader.join();
  if (!sent) return std::nullopt;
  return back;
}

// Polls ListTransfers until every transfer of the batch has ended; the
// batch's transfers as last seen.
json awaitBatch(const shelltest::BridgeClient& app, const std::string& batch) {
  json mine = json::array();
  support::Eventually(
      [&] {
        mine = json::array();
        bool busy = false;
        for (const json& t : app.Result("ListTransfers", json::array())) {
          if (t["batchId"] != batch) continue;
          mine.push_back(t);
          busy = busy || t["status"] == "queued" || t["status"] == "running";
        }
        return !mine.empty() && !busy;
      },
      120s);
  return mine;
}

TEST(WindowsProgram, CarriesATunnelAndFilesThroughARealSshdUnderWine) {
  const fs::path exe = shelltest::WindowsBuild() / "zevrin-connect.exe";
  if (std::string why = shelltest::WineSkipReason(exe); !why.empty()) GTEST_SKIP() << why;
  auto sshd = support::Sshd::Start({.hostKeyTypes = {"ed25519"}});
  ASSERT_TRUE(sshd);
  SKIP_WITHOUT_PASSWORD_LOGIN(*sshd);
  const std::string password = *sshd->password();
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo);
  auto world = shelltest::WineWorld::Create();
  ASSERT_TRUE(world);

  const int bridgePort = support::FindFreePort();
  auto program = WindowsProgram::Start(*world, {"--browser", "--no-open", "--port", std::to_string(bridgePort)});
  ASSERT_TRUE(program);
  const shelltest::BridgeClient& app = *program->client;
  EXPECT_EQ(app.port(), bridgePort);
  EXPECT_EQ(app.token().size(), 64u);
  // The bridge asks for the run's token as it does on Linux.
  EXPECT_EQ(app.Post("ListProfiles", "[]", {{"Authorization", "Bearer wrong"}}).status, 401);

  EXPECT_EQ(app.Result("StartupError", json::array()), "");
  EXPECT_EQ(app.Result("CredentialStoreStatus", json::array())["available"], true);
  EXPECT_EQ(app.Result("ListProfiles", json::array()), json::array());

  const int localPort = support::FindFreePort();
  json profile = {{"name", "Database"},        {"type", "postgres"},         {"sshHost", "127.0.0.1"},
                  {"sshPort", sshd->port()},   {"username", sshd->user()},   {"authMethod", "password"},
                  {"remoteHost", "127.0.0.1"}, {"remotePort", echo->port()}, {"localPort", localPort},
                  {"connectTimeoutSec", 30}};
  const std::string id = app.Result("SaveProfile", json::array({profile, json::object()}))["profile"]["id"];
  ASSERT_EQ(id.size(), 32u);

  // The typed password is saved in Credential Manager before the dial meets
  // the unknown host key.
  json r = app.Result("Connect", json::array({id, {{"password", password}, {"savePassword", true}}}));
  EXPECT_FALSE(r["ok"]);
  ASSERT_TRUE(r["needsHostApproval"]) << r.dump();
  EXPECT_EQ(r["keyType"], "ssh-ed25519");
  EXPECT_EQ(app.Result("ApproveHostKey", json::array({id, r["fingerprint"]})), nullptr);
  EXPECT_TRUE(app.Result("ListProfiles", json::array())[0]["hasSavedPassword"]);

  // The saved password connects; the forward carries a megabyte both ways
  // unchanged, twice at once.
  r = app.Result("Connect", json::array({id, json::object()}));
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["status"]["state"], "connected");
  const std::string first = noise(1 << 20, 7), second = noise(300000, 8);
  std::optional<std::string> otherBack;
  std::thread other([&] { otherBack = echoThrough(localPort, second); });
  std::optional<std::string> back = echoThrough(localPort, first);
  other.join();
  ASSERT_TRUE(back && otherBack);
  // Sizes first: a forward that ends early loses the tail, and the sizes
  // say how much.
  EXPECT_EQ(back->size(), first.size());
  EXPECT_TRUE(*back == first);
  EXPECT_EQ(otherBack->size(), second.size());
  EXPECT_TRUE(*otherBack == second);

  // The file manager on its own connection: a file up and down again.
  r = app.Result("FilesConnect", json::array({id, json::object()}));
  ASSERT_TRUE(r["ok"]) << r.dump();
  passwd* pw = getpwnam(sshd->user().c_str());
  ASSERT_NE(pw, nullptr);
  support::TempDir share, local;
  ASSERT_EQ(chown(share.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
  const std::string remote = share.path().string();
  const std::string data = noise(2 * 1024 * 1024 + 5, 9);
  support::WriteFile(local / "payload.bin", data);
  const std::string up = app.Result(
      "UploadFiles", json::array({json::array({shelltest::WineWorld::WindowsPath(local / "payload.bin")}), remote}));
  json batch = awaitBatch(app, up);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["status"], "completed") << batch.dump();
  EXPECT_TRUE(support::ReadFile(share / "payload.bin") == data);

  fs::create_directory(local / "back");
  const std::string down = app.Result(
      "DownloadFiles",
      json::array({json::array({remote + "/payload.bin"}), shelltest::WineWorld::WindowsPath(local / "back")}));
  batch = awaitBatch(app, down);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["status"], "completed") << batch.dump();
  EXPECT_TRUE(support::ReadFile(local / "back" / "payload.bin") == data);
  json listing = app.Result("ListLocalFiles", json::array({shelltest::WineWorld::WindowsPath(local / "back")}));
  ASSERT_EQ(listing["entries"].size(), 1u) << listing.dump();
  EXPECT_EQ(listing["entries"][0]["name"], "payload.bin");
  EXPECT_EQ(app.Result("FilesDisconnect", json::array()), nullptr);

  // Ctrl+C (Wine turns SIGINT into the console's control event) ends the
  // program through its orderly shutdown, tunnel included.
  program->child->Signal(SIGINT);
  EXPECT_EQ(program->child->Wait(60s), 0) << program->Output();
  EXPECT_FALSE(support::ConnectLoopback(localPort).valid());
  EXPECT_FALSE(support::ConnectLoopback(bridgePort).valid());

  const fs::path config = world->AppData() / "Zevrin" / "Connect";
  std::string log = support::ReadFile(config / "connect.log");
  for (const std::string& expected :
       {"approved host key for profile " + id, "connected profile " + id, "sftp connected profile " + id,
        std::string("application shutdown")}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
  // The password went to Credential Manager (the prefix's registry, which
  // Wine keeps as text) and to the server, never into the program's files
  // or output.
  std::string files;
  for (const auto& e : fs::recursive_directory_iterator(config)) {
    if (e.is_regular_file()) files += support::ReadFile(e.path());
  }
  EXPECT_EQ(files.find(password), std::string::npos);
  EXPECT_EQ(program->Output().find(password), std::string::npos);
}

}  // namespace
