// The Files screen's connect flow through the real program in browser mode,
// driven over HTTP as its page drives it, against a real sshd: the password
// and host-key questions, the session's reuse without a new SSH connection,
// folder work on the server, and the profile's tunnel left running
// throughout.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>

#include "bridge_client.h"
#include "recording_desktop.h"
#include "support/files.h"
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

// zevrin-connect in browser mode with its output in a file.
struct Program {
  // Declared before child and therefore destroyed after it, so the folder with the output file
  // outlasts the process handle.
  support::TempDir dir;
  std::optional<support::ChildProcess> child;
  // Empty until Start has found the announcement; the tests assert Start before they dereference
  // it.
  std::optional<shelltest::BridgeClient> client;

  std::string Output() const {
    fs::path out = dir.path() / "output.txt";
    return fs::exists(out) ? support::ReadFile(out) : "";
  }
  // Spawns the program and waits about 30 seconds, 600 polls with a 50 ms pause, for the line with
  // port and token. On false the caller prints Output to show why.
  bool Start(const support::EnvAdditions& env) {
    auto c = support::ChildProcess::Spawn({ZEVRIN_CONNECT_BINARY, "--browser", "--no-open"}, env,
                                          dir.path() / "output.txt", support::ChildProcess::Group::Own);
    if (!c) return false;
    child.emplace(std::move(*c));
    // Group 1 is the port, group 2 the token. The newline at the end keeps a line that is still
    // being written from matching with a shortened token.
    const std::regex line(R"(Zevrin Connect is running at http://127\.0\.0\.1:([0-9]+)/#([0-9a-f]+)\n)");
    for (int i = 0; i < 600; ++i) {
      std::smatch m;
      std::string text = Output();
      if (std::regex_search(text, m, line)) {
        client.emplace(std::stoi(m[1]), m[2]);
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

std::string fetchThrough(int port) {
  support::Fd s = support::ConnectLoopback(port);
  // "refused" stands for no connection at all; a connection that gives no complete answer ends as
  // an empty string.
  if (!s.valid()) return "refused";
  support::SendAll(s.get(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return support::ReadToEof(s.get(), 20s).value_or("");
}

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// occurs twice in "aaa".
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(BrowserModeFiles, ConnectsTheFileManagerBesideARunningTunnel) {
  auto sshd = support::Sshd::Start({.hostKeyTypes = {"ed25519"}});
  ASSERT_TRUE(sshd);
  SKIP_WITHOUT_PASSWORD_LOGIN(*sshd);
  const std::string password = *sshd->password();
  auto service = support::HttpServer::Start();
  ASSERT_TRUE(service);
  shelltest::RecordingDesktop desktop;
  Program program;
  ASSERT_TRUE(program.Start(desktop.Env())) << program.Output();
  const shelltest::BridgeClient& app = *program.client;

  const int localPort = support::FindFreePort();
  json profile = {{"name", "Files"},           {"type", "postgres"},        {"sshHost", "127.0.0.1"},
                  {"sshPort", sshd->port()},   {"username", sshd->user()},  {"authMethod", "password"},
                  {"remoteHost", "127.0.0.1"}, {"remotePort", service->port()}, {"localPort", localPort},
                  {"connectTimeoutSec", 15}};
  const std::string id = app.Result("SaveProfile", json::array({profile, json::object()}))["profile"]["id"];

  // The complete state is compared: before a connection the id and path are present but empty, not
  // missing.
  EXPECT_EQ(app.Result("FilesState", json::array()),
            json({{"connected", false}, {"profileId", ""}, {"remotePath", ""}}));
  json r = app.Result("FilesConnect", json::array({id, json::object()}));
  // All fields of the reply are pinned, including those that do not apply, which must be false or
  // empty.
  EXPECT_EQ(r, json({{"ok", false}, {"profileId", id}, {"remotePath", ""}, {"needsHostApproval", false},
                     {"hostKeyChanged", false}, {"needsPassword", true}, {"needsPassphrase", false},
                     {"keyType", ""}, {"fingerprint", ""}, {"expectedFingerprint", ""},
                     {"message", "SSH password is required"}, {"promptProfileId", id}}));

  // The attempt stops at the host key, yet the password it carries is saved: the Connect and
  // FilesConnect calls below pass no secrets and still succeed.
  r = app.Result("FilesConnect", json::array({id, {{"password", password}, {"savePassword", true}}}));
  EXPECT_FALSE(r["ok"]);
  EXPECT_TRUE(r["needsHostApproval"]) << r.dump();
  EXPECT_EQ(r["keyType"], "ssh-ed25519");
  const std::string fingerprint = support::Fingerprint(sshd->HostKeyPub("ed25519"));
  EXPECT_EQ(r["fingerprint"], fingerprint);
  EXPECT_EQ(r["profileId"], id);
  EXPECT_EQ(app.Result("ApproveHostKey", json::array({id, fingerprint})), nullptr);

  // The tunnel of the same profile runs on its own connection.
  r = app.Result("Connect", json::array({id, json::object()}));
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_NE(fetchThrough(localPort).find(support::HttpServer::kDefaultBody), std::string::npos);

  // The saved password opens the session.
  passwd* pw = getpwnam(sshd->user().c_str());
  // getpwnam returns static storage that a later lookup may overwrite. The home folder is copied
  // out at once, but the ids are read again for the chown below, so no other lookup should come
  // between.
  ASSERT_NE(pw, nullptr);
  const std::string home = pw->pw_dir;
  r = app.Result("FilesConnect", json::array({id, json::object()}));
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["message"], "Connected.");
  // The session opens in the login user's home folder.
  EXPECT_EQ(r["remotePath"], home);
  EXPECT_EQ(r["profileId"], id);
  // The attempt that stopped at the unknown host key adds nothing here, as it ended before the
  // password was tried. That leaves one login for the tunnel and one for the files session.
  const size_t logins = count(sshd->LogText(), "Accepted password for");
  EXPECT_EQ(logins, 2u);  // the tunnel and the file manager

  // The same profile again: the same folder, no new SSH connection.
  r = app.Result("FilesConnect", json::array({id, json::object()}));
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["remotePath"], home);
  // An unchanged count is the proof that the session was reused; the reply alone would look the
  // same after a new login.
  EXPECT_EQ(count(sshd->LogText(), "Accepted password for"), logins);
  EXPECT_EQ(app.Result("FilesState", json::array()),
            json({{"connected", true}, {"profileId", id}, {"remotePath", home}}));

  // Folder work on the server, seen on disk.
  support::TempDir share;
  // The folder belongs to the user running the test, while the server works as the login user, who
  // needs to write in it.
  ASSERT_EQ(chown(share.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
  const std::string dir = share.path().string();
  EXPECT_EQ(app.Result("CreateRemoteFolder", json::array({dir, "made by bridge"})), nullptr);
  EXPECT_TRUE(fs::is_directory(share.path() / "made by bridge"));
  json listing = app.Result("ListRemoteFiles", json::array({dir}));
  EXPECT_EQ(listing["path"], dir);
  // A single entry also means that "." and ".." are not listed.
  ASSERT_EQ(listing["entries"].size(), 1u);
  EXPECT_EQ(listing["entries"][0]["name"], "made by bridge");
  EXPECT_EQ(listing["entries"][0]["isDir"], true);
  // The first argument is a full path, the second a bare name in the same folder. That is why a
  // name with a separator is refused next: it would move the entry elsewhere.
  EXPECT_EQ(app.Result("RenameRemoteFile", json::array({dir + "/made by bridge", "renamed"})), nullptr);
  EXPECT_EQ(app.Call("RenameRemoteFile", json::array({dir + "/renamed", "../escape"})),
            json({{"error", "enter a name without path separators"}}));
  // The method takes one argument that is itself a list, hence the array within an array.
  EXPECT_EQ(app.Result("DeleteRemoteFiles", json::array({json::array({dir + "/renamed"})})), nullptr);
  EXPECT_FALSE(fs::exists(share.path() / "renamed"));
  EXPECT_EQ(app.Call("ListRemoteFiles", json::array({dir + "/missing"})), json({{"error", "File not found."}}));

  // A selection of 5,000 long paths passes the bridge's request limit and
  // every path is tried.
  support::TempDir local;
  json many = json::array();
  // Each path is longer than 240 characters, so the request body exceeds 5000 * 240 = 1,200,000
  // bytes.
  for (int i = 0; i < 5000; ++i) many.push_back(local.path().string() + "/" + std::string(240, 'x') + std::to_string(i));
  json reply = app.Call("DeleteLocalFiles", json::array({many}));
  // The error text names thousands of failures, so the message is cut to 200 characters.
  ASSERT_TRUE(reply.contains("error")) << reply.dump().substr(0, 200);
  // One message for each path shows that the first failure does not end the loop.
  EXPECT_EQ(count(reply["error"], "File not found."), 5000u);
  EXPECT_EQ(app.Call("ListLocalFiles", json::array({"relative"})),
            json({{"error", "the local path must be absolute"}}));
  // This special path is accepted although it does not start with a slash, and nothing lies above
  // it.
  EXPECT_EQ(app.Result("ListLocalFiles", json::array({"drives://"}))["canUp"], false);

  EXPECT_EQ(app.Result("FilesDisconnect", json::array()), nullptr);
  EXPECT_FALSE(app.Result("FilesState", json::array())["connected"]);
  // An empty path would do with an open session or not; what is refused here is the missing
  // session.
  EXPECT_EQ(app.Call("ListRemoteFiles", json::array({""})), json({{"error", "open a server connection first"}}));
  // The tunnel never noticed.
  EXPECT_EQ(app.Result("ListProfiles", json::array())[0]["status"]["state"], "connected");
  EXPECT_NE(fetchThrough(localPort).find(support::HttpServer::kDefaultBody), std::string::npos);

  // The tunnel is still up at this point, so the exit code 0 covers a shutdown with a live
  // connection.
  program.child->Signal(SIGTERM);
  EXPECT_EQ(program.child->Wait(60s), 0);
  const fs::path configDir = desktop.config() / "Zevrin" / "Connect";
  std::string log = support::ReadFile(configDir / "connect.log");
  // The newline in "sftp disconnected\n" matters: without it the line "sftp disconnected profile
  // ..." would satisfy the search as well.
  for (const std::string& expected :
       {"host key unknown for profile " + id, "opening sftp for profile " + id, "sftp connected profile " + id,
        "sftp ready for profile " + id, "created remote folder " + dir + "/made by bridge",
        "renamed remote path " + dir + "/renamed", "deleted remote path " + dir + "/renamed",
        "sftp disconnected profile " + id, std::string("sftp disconnected\n"), std::string("sftp shutdown"),
        std::string("application shutdown")}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(program.Output().find(password), std::string::npos);
}

// Polls ListTransfers until every transfer of the batch has ended or one of
// them waits for a conflict decision; the batch's transfers as last seen.
json awaitBatch(const shelltest::BridgeClient& app, const std::string& batch) {
  json mine = json::array();
  // 2400 polls with a 50 ms pause give the batch at least two minutes.
  for (int i = 0; i < 2400; ++i) {
    json list = app.Result("ListTransfers", json::array());
    // Started afresh on each poll, so the result holds one state of each transfer and not its
    // history.
    mine = json::array();
    bool busy = false, asking = false;
    for (const json& t : list) {
      if (t["batchId"] != batch) continue;
      mine.push_back(t);
      // Any status other than these two counts as ended, be it completed, skipped, cancelled or
      // something else.
      busy = busy || t["status"] == "queued" || t["status"] == "running";
      asking = asking || t["conflictPath"] != "";
    }
    // An empty selection means that the batch is not listed yet, not that it is done. A batch with
    // one transfer asking and another still queued is returned too, because it cannot go on
    // without an answer.
    if (!mine.empty() && (!busy || asking)) return mine;
    std::this_thread::sleep_for(50ms);
  }
  // The last state is still returned, so the caller's own checks run and add their detail.
  ADD_FAILURE() << "batch " << batch << " never settled: " << mine.dump();
  return mine;
}

// Random bytes, so that a misplaced block shows up in a comparison.
std::string noise(size_t n, unsigned seed) {
  // The same n and seed give the same bytes, so a failure can be repeated. Unsigned arithmetic
  // wraps, which is well defined. With seed 1 the first state is 1103527590; shifted by 16 that is
  // 16838, whose low byte is 198.
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat quickly, the lowest byte after 256 steps. Bits 16 to
    // 23 repeat after 2^24 steps, well beyond the 3 MiB used below, so no two blocks of the file
    // line up by period.
    c = static_cast<char>(seed >> 16);
  }
  return out;
}

TEST(BrowserModeFiles, TransfersATreeBothWaysWithConflictsCancelAndClear) {
  auto sshd = support::Sshd::Start({.hostKeyTypes = {"ed25519"}});
  ASSERT_TRUE(sshd);
  SKIP_WITHOUT_PASSWORD_LOGIN(*sshd);
  const std::string password = *sshd->password();
  shelltest::RecordingDesktop desktop;
  Program program;
  ASSERT_TRUE(program.Start(desktop.Env())) << program.Output();
  const shelltest::BridgeClient& app = *program.client;

  // Compares the raw body, so that an empty list must be sent as [] and not as null.
  EXPECT_EQ(program.client->Post("ListTransfers", "[]").body, R"({"result":[]})");
  json profile = {{"name", "Transfers"}, {"type", "backup"},     {"sshHost", "127.0.0.1"},
                  {"sshPort", sshd->port()}, {"username", sshd->user()}, {"authMethod", "password"},
                  {"localPort", support::FindFreePort()}, {"connectTimeoutSec", 15}};
  const std::string id = app.Result("SaveProfile", json::array({profile, json::object()}))["profile"]["id"];
  const json secret = {{"password", password}, {"savePassword", true}};
  json r = app.Result("FilesConnect", json::array({id, secret}));
  // Nothing below works without this approval. The password sent with the attempt is saved, so the
  // next call needs no secrets.
  ASSERT_TRUE(r["needsHostApproval"]) << r.dump();
  EXPECT_EQ(app.Result("ApproveHostKey", json::array({id, r["fingerprint"]})), nullptr);
  r = app.Result("FilesConnect", json::array({id, json::object()}));
  ASSERT_TRUE(r["ok"]) << r.dump();

  passwd* pw = getpwnam(sshd->user().c_str());
  ASSERT_NE(pw, nullptr);
  support::TempDir share, local;
  ASSERT_EQ(chown(share.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
  const std::string remote = share.path().string();
  const fs::path tree = local.path() / "tree";
  // An empty file, a large one whose size is no round block count, one in a nested folder and one
  // with its own mode. The sizes add up to 0 + 3145745 + 5 + 411 = 3146161 bytes.
  const std::map<std::string, std::string> files = {
      {"empty", ""},
      {"a/big.bin", noise(3 * 1024 * 1024 + 17, 1)},
      {"a/b/c/deep.txt", "deep\n"},
      {"a/b/key", noise(411, 2)},
  };
  int64_t bytes = 0;
  for (const auto& [name, data] : files) {
    fs::create_directories((tree / name).parent_path());
    support::WriteFile(tree / name, data);
    bytes += static_cast<int64_t>(data.size());
  }
  // Sets mode 0600, which is checked on the server after the upload and again on the copy that
  // comes back.
  fs::permissions(tree / "a/b/key", fs::perms::owner_read | fs::perms::owner_write);

  // Up: one transfer for the one selected folder, every byte on the server.
  const std::string up = app.Result("UploadFiles", json::array({json::array({tree.string()}), remote}));
  EXPECT_EQ(up.size(), 16u);
  json batch = awaitBatch(app, up);
  // A selected folder is one transfer however many files it holds; the files inside are counted in
  // its completed field, four here.
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["name"], "tree");
  EXPECT_EQ(batch[0]["direction"], "upload");
  EXPECT_EQ(batch[0]["status"], "completed") << batch.dump();
  EXPECT_EQ(batch[0]["message"], "");
  EXPECT_EQ(batch[0]["percent"], 100);
  EXPECT_EQ(batch[0]["completed"], static_cast<int>(files.size()));
  EXPECT_EQ(batch[0]["totalBytes"], bytes);
  EXPECT_EQ(batch[0]["bytesDone"], bytes);
  for (const auto& [name, data] : files) {
    // EXPECT_TRUE around the comparison keeps megabytes of binary data out of the message if it
    // fails.
    EXPECT_TRUE(support::ReadFile(share.path() / "tree" / name) == data) << name;
  }
  EXPECT_EQ(support::ModeOf(share.path() / "tree/a/b/key"), 0600u);

  // And back down into another folder.
  const fs::path back = local.path() / "back";
  fs::create_directory(back);
  const std::string down =
      app.Result("DownloadFiles", json::array({json::array({remote + "/tree/a", remote + "/tree/empty"}), back.string()}));
  batch = awaitBatch(app, down);
  // Two selected paths make two transfers, and the checks below expect them in the order of the
  // selection.
  ASSERT_EQ(batch.size(), 2u);
  for (const json& t : batch) {
    EXPECT_EQ(t["direction"], "download");
    EXPECT_EQ(t["status"], "completed") << t.dump();
  }
  EXPECT_EQ(batch[0]["name"], "a");
  EXPECT_EQ(batch[1]["name"], "empty");
  for (const auto& [name, data] : files) {
    // The selection was tree/a and tree/empty, so the names relative to tree fit below back
    // unchanged.
    EXPECT_TRUE(support::ReadFile(back / name) == data) << name;
  }
  EXPECT_EQ(support::ModeOf(back / "a/b/key"), 0600u);
  // An exact listing, so a temporary file left beside the finished ones would fail here.
  EXPECT_EQ(support::Entries(back / "a/b"), (std::vector<std::string>{"c", "key"}));

  // A file that exists on the server: the transfer asks and waits.
  const std::string changed = noise(1000, 3);
  support::WriteFile(tree / "a/b/key", changed);
  const std::string keyUp =
      app.Result("UploadFiles", json::array({json::array({(tree / "a/b/key").string()}), remote + "/tree/a/b"}));
  batch = awaitBatch(app, keyUp);
  ASSERT_EQ(batch.size(), 1u);
  // A transfer that waits for an answer still counts as running; the filled conflictPath is what
  // shows the question.
  EXPECT_EQ(batch[0]["status"], "running");
  EXPECT_EQ(batch[0]["conflictPath"], remote + "/tree/a/b/key");
  EXPECT_EQ(batch[0]["conflictName"], "key");
  const std::string keyID = batch[0]["id"];
  // The choice is case sensitive, and a wrong one leaves the question open: the correct answer is
  // accepted right after it.
  EXPECT_EQ(app.Call("ResolveTransfer", json::array({keyID, "Replace"})),
            json({{"error", "choose skip, replace, or replace all"}}));
  EXPECT_EQ(app.Result("ResolveTransfer", json::array({keyID, "replace"})), nullptr);
  EXPECT_EQ(app.Call("ResolveTransfer", json::array({keyID, "replace"})),
            json({{"error", "no file conflict is waiting for a choice"}}));
  // awaitBatch returns at once while conflictPath is set, so this relies on the path being cleared
  // by the time the accepted choice was answered.
  batch = awaitBatch(app, keyUp);
  EXPECT_EQ(batch[0]["status"], "completed") << batch.dump();
  EXPECT_TRUE(support::ReadFile(share.path() / "tree/a/b/key") == changed);

  // Skipped: the server's file stays as it was.
  support::WriteFile(tree / "a/b/key", "never sent");
  const std::string skipUp =
      app.Result("UploadFiles", json::array({json::array({(tree / "a/b/key").string()}), remote + "/tree/a/b"}));
  batch = awaitBatch(app, skipUp);
  ASSERT_EQ(batch[0]["conflictName"], "key") << batch.dump();
  EXPECT_EQ(app.Result("ResolveTransfer", json::array({batch[0]["id"], "skip"})), nullptr);
  batch = awaitBatch(app, skipUp);
  EXPECT_EQ(batch[0]["status"], "skipped");
  EXPECT_EQ(batch[0]["message"], "Skipped because the file already exists.");
  // The server still has the 1000 bytes from the replacement, not the ten of "never sent".
  EXPECT_TRUE(support::ReadFile(share.path() / "tree/a/b/key") == changed);

  // Two conflicting downloads in one batch, one asking, one waiting its
  // turn: cancelling the batch ends both and leaves the local files alone.
  support::WriteFile(back / "a/b/key", "mine");
  // The server's tree/empty would land under this name, so the second download has a conflict
  // waiting as well.
  support::WriteFile(back / "a/b/empty", "mine too");
  const std::string both = app.Result(
      "DownloadFiles", json::array({json::array({remote + "/tree/a/b/key", remote + "/tree/empty"}), (back / "a/b").string()}));
  // Returns when the first of the two asks; the other need not have started.
  batch = awaitBatch(app, both);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(app.Result("CancelTransferBatch", json::array({both})), nullptr);
  batch = awaitBatch(app, both);
  for (const json& t : batch) {
    EXPECT_EQ(t["status"], "cancelled") << t.dump();
    EXPECT_EQ(t["conflictPath"], "");
  }
  EXPECT_EQ(support::ReadFile(back / "a/b/key"), "mine");
  EXPECT_EQ(support::ReadFile(back / "a/b/empty"), "mine too");
  // Neither cancelled download may leave a partial file beside the local ones.
  EXPECT_EQ(support::Entries(back / "a/b"), (std::vector<std::string>{"c", "empty", "key"}));

  // One transfer cancelled at its question.
  const std::string one =
      app.Result("UploadFiles", json::array({json::array({(tree / "a/b/key").string()}), remote + "/tree/a/b"}));
  batch = awaitBatch(app, one);
  // The server still holds the replaced file, so the same upload must ask again. Without a
  // question there would be nothing to cancel.
  ASSERT_NE(batch[0]["conflictPath"], "") << batch.dump();
  const std::string oneID = batch[0]["id"];
  EXPECT_EQ(app.Result("CancelTransfer", json::array({oneID})), nullptr);
  batch = awaitBatch(app, one);
  EXPECT_EQ(batch[0]["status"], "cancelled");
  EXPECT_EQ(batch[0]["message"], "Transfer cancelled. 1 cancelled");
  EXPECT_TRUE(support::ReadFile(share.path() / "tree/a/b/key") == changed);
  // The cancelled upload leaves no partial file on the server either.
  EXPECT_EQ(support::Entries(share.path() / "tree/a/b"), (std::vector<std::string>{"c", "key"}));

  // Every transfer has ended: clearing empties the list.
  EXPECT_EQ(app.Result("ListTransfers", json::array()).size(), 8u);
  EXPECT_EQ(app.Result("ClearTransfers", json::array()), nullptr);
  EXPECT_EQ(program.client->Post("ListTransfers", "[]").body, R"({"result":[]})");
  // Clearing drops the transfers themselves, so an id from before is unknown afterwards.
  EXPECT_EQ(app.Call("CancelTransfer", json::array({oneID})), json({{"error", "transfer not found"}}));

  program.child->Signal(SIGTERM);
  EXPECT_EQ(program.child->Wait(60s), 0);
  std::string log = support::ReadFile(desktop.config() / "Zevrin" / "Connect" / "connect.log");
  // The logged items are the selected paths, not the files found inside them: 1 for the folder
  // sent up, 2 for the paths brought back.
  EXPECT_NE(log.find("queued upload batch " + up + " items=1"), std::string::npos) << log;
  EXPECT_NE(log.find("queued download batch " + down + " items=2"), std::string::npos) << log;
  EXPECT_EQ(log.find(password), std::string::npos);
}

}  // namespace
