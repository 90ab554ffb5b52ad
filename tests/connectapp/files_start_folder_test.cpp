// Where opening a server on the Files screen starts, against a real sshd:
// in the folder last listed for the profile, kept beside profiles.json
// across sessions and restarts, while the server still has it as a folder;
// otherwise in the home folder, with a log line when the remembered folder
// or the file was the reason. Each profile keeps its own folder, and a
// deleted profile takes its folder along.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectapp/core.h"
#include "core_fixture.h"
#include "support/files.h"
#include "support/keys.h"
#include "support/net.h"
#include "support/process.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class FilesStartFolderTest : public coretest::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    sshd = support::Sshd::Start();
    ASSERT_TRUE(sshd);
    key = support::MakeKey(keys.path());
    ASSERT_TRUE(sshd->AuthorizeKey(key));
    support::GiveToUser(share.path(), sshd->user());
  }

  profiles::Profile server(std::string name) {
    profiles::Profile p{.Name = std::move(name), .Type = "backup", .SSHHost = "127.0.0.1", .SSHPort = sshd->port(),
                        .Username = sshd->user(), .AuthMethod = "privatekey", .PrivateKeyPath = key.string(),
                        .RemoteHost = "127.0.0.1", .RemotePort = 8080, .LocalPort = support::FindFreePort(),
                        .ConnectTimeoutSec = 15};
    return saved(p);
  }

  // Opens the profile's file session, trusting the server's key when asked;
  // the folder it starts in.
  std::string connect(const std::string& id) {
    auto r = core->FilesConnect(id, {});
    if (r && r->NeedsHostApproval) {
      EXPECT_TRUE(core->ApproveHostKey(id, r->Fingerprint));
      r = core->FilesConnect(id, {});
    }
    EXPECT_TRUE(r && r->OK) << (r ? r->Message : r.error().Message());
    return r && r->OK ? r->RemotePath : "";
  }

  std::string listed(const std::string& folder) {
    auto l = core->ListRemoteFiles(folder);
    EXPECT_TRUE(l) << folder << ": " << (l ? "" : l.error().Message());
    return l ? l->Path : "";
  }

  // A folder made under the share on disk; its path as the server knows it.
  std::string folder(const std::string& rel) {
    fs::create_directories(share.path() / rel);
    support::GiveToUser(share.path() / rel, sshd->user());
    return support::PeerPath(share.path() / rel);
  }

  // The program ends and starts again over the same configuration folder,
  // with a log of its own.
  void restart() {
    core->Shutdown();
    core.reset();
    log = std::make_shared<coretest::RecordingLog>();
    open(credentials::NewOSStore());
  }

  json onDisk() {
    core->Places->Flush();
    return json::parse(support::ReadFile(dir.path() / "remote-folders.json"));
  }

  std::vector<std::string> linesWith(std::string_view part) {
    std::vector<std::string> out;
    for (const std::string& line : log->Lines()) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  std::unique_ptr<support::Sshd> sshd;
  support::TempDir keys;
  fs::path key;
  support::TempDir share;
};

TEST_F(FilesStartFolderTest, TheFolderListedLastIsWhereTheProfileOpensAgainAlsoAfterARestart) {
  const profiles::Profile p = server("files");
  const std::string home = connect(p.ID);
  ASSERT_FALSE(home.empty());
  const std::string outer = folder("a");
  const std::string inner = folder("a/b");
  EXPECT_EQ(listed(outer), outer);
  EXPECT_EQ(listed(inner), inner);

  // Asked again while the session is open, and after the user closed it.
  EXPECT_EQ(connect(p.ID), inner);
  ASSERT_TRUE(core->FilesDisconnect());
  EXPECT_EQ(connect(p.ID), inner);
  EXPECT_EQ(onDisk(), json({{"version", 1}, {"folders", {{p.ID, inner}}}}));

  restart();
  EXPECT_EQ(connect(p.ID), inner);
  // Going back home is remembered as well.
  EXPECT_EQ(listed(""), home);
  restart();
  EXPECT_EQ(connect(p.ID), home);
  EXPECT_TRUE(linesWith("remembered folder").empty());
  EXPECT_TRUE(linesWith("remote-folders.json").empty());
}

TEST_F(FilesStartFolderTest, OpensTheHomeFolderWhenTheRememberedOneCannotBeUsed) {
  const profiles::Profile p = server("files");
  const std::string home = connect(p.ID);
  ASSERT_FALSE(home.empty());
  const fs::path file = dir.path() / "remote-folders.json";
  struct Case {
    std::string name;
    // Lists a folder, then changes the server or the file; the folder the
    // next start should open ("" for home).
    std::function<std::string()> prepare;
    std::string logged;  // part of the line that says why; "" for none
  };
  const std::vector<Case> cases = {
      {"a link to a folder is followed",
       [&] {
         folder("real");
         support::MakeSymlink("real", share.path() / "to-real");
         return listed(support::PeerPath(share.path() / "to-real"));
       },
       ""},
      {"the folder was removed",
       [&] {
         listed(folder("gone"));
         fs::remove(share.path() / "gone");
         return std::string();
       },
       "(File not found.)"},
      {"a file took the folder's place",
       [&] {
         listed(folder("was-folder"));
         fs::remove(share.path() / "was-folder");
         support::WriteFile(share.path() / "was-folder", "now a file\n");
         return std::string();
       },
       "(the path is not a folder)"},
      {"the link's folder went",
       [&] {
         folder("target");
         support::MakeSymlink("target", share.path() / "to-target");
         listed(support::PeerPath(share.path() / "to-target"));
         fs::remove(share.path() / "target");
         return std::string();
       },
       "(File not found.)"},
      {"the file is damaged",
       [&] {
         listed(folder("kept"));
         core->Places->Flush();
         support::WriteFile(file, "{\"version\": 1, \"folders\": {\"" + p.ID + "\": ");
         return std::string();
       },
       "remote-folders.json is damaged"},
      {"the file is missing",
       [&] {
         listed(folder("forgotten"));
         core->Places->Flush();
         fs::remove(file);
         return std::string();
       },
       ""},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = c.prepare();
    restart();
    EXPECT_EQ(connect(p.ID), expected.empty() ? home : expected);
    std::vector<std::string> said = linesWith(c.logged.empty() ? "remembered folder" : c.logged);
    if (c.logged.empty()) {
      EXPECT_TRUE(said.empty()) << said.front();
      EXPECT_TRUE(linesWith("remote-folders.json").empty()) << linesWith("remote-folders.json").front();
    } else {
      ASSERT_EQ(said.size(), 1u) << testing::PrintToString(log->Lines());
      EXPECT_NE(said[0].find("home folder"), std::string::npos) << said[0];
    }
    // The next folder listed replaces whatever the file held.
    const std::string next = folder("next-" + std::to_string(++round));
    listed(next);
    EXPECT_EQ(onDisk(), json({{"version", 1}, {"folders", {{p.ID, next}}}}));
  }
}

TEST_F(FilesStartFolderTest, EachProfileKeepsItsOwnFolderAndADeletedOneTakesItsFolderAlong) {
  const profiles::Profile first = server("first");
  const profiles::Profile second = server("second");
  ASSERT_FALSE(connect(first.ID).empty());
  const std::string forFirst = listed(folder("for-first"));
  ASSERT_FALSE(connect(second.ID).empty());
  const std::string forSecond = listed(folder("for-second"));

  EXPECT_EQ(connect(first.ID), forFirst);
  EXPECT_EQ(connect(second.ID), forSecond);
  EXPECT_EQ(onDisk(), json({{"version", 1}, {"folders", {{first.ID, forFirst}, {second.ID, forSecond}}}}));

  ASSERT_TRUE(core->FilesDisconnect());
  ASSERT_TRUE(core->DeleteProfile(first.ID));
  EXPECT_EQ(onDisk(), json({{"version", 1}, {"folders", {{second.ID, forSecond}}}}));
  restart();
  EXPECT_EQ(connect(second.ID), forSecond);
}

}  // namespace
