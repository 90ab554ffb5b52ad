// Both listings against real peers: a prepared tree seen through OpenSSH's
// sftp-server and through the local file system, hostile names from a
// scripted server, and the local volume list.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "files/errors.h"
#include "files/paths.h"
#include "files_fixture.h"
#include "platform/paths.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using filestest::FilesTest;

std::vector<std::string> names(const files::Listing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.Entries) out.push_back(e.Name);
  return out;
}

TEST_F(FilesTest, BothSidesListAPreparedTreeAlike) {
  StartServer();
  MustConnect();
  const std::string share = Remote(Share());
  WriteShared("b", "bbb");
  WriteShared("A", "a");
  MkdirShared("c");
  // Made on the Linux side: Wine's names are case-blind, so "B" beside "b"
  // cannot be made through it.
  EXPECT_EQ(support::RunCommand({"mkdir", (Share() / "B").string()}).exitCode, 0);
  support::GiveToUser(Share() / "B", sshd->user());
  WriteShared(".zevrin-0123456789abcdef.partial", "hidden");
  WriteShared(".zevrin-notes.txt", "shown");
  WriteShared("c/inner", "x");
  support::MakeSymlink("c", Share() / "to-c");
  support::MakeSymlink("missing", Share() / "dangling");

  auto remote = manager->ListRemote(share);
  ASSERT_TRUE(remote) << remote.error().Message();
  auto local = manager->ListLocal(LocalText(Share()));
  ASSERT_TRUE(local) << local.error().Message();
  const std::vector<std::string> want{"B", "c", ".zevrin-notes.txt", "A", "b", "dangling", "to-c"};
  EXPECT_EQ(names(*remote), want);
  EXPECT_EQ(local->Path, LocalText(Share()));
  EXPECT_EQ(local->Parent, LocalText(Share().parent_path()));
  EXPECT_EQ(remote->Path, share);
  EXPECT_EQ(remote->Parent, Remote(Share().parent_path()));
  // Wine shows the program a link's target, never the link: there the
  // local side is compared on the names that are no links.
  if (!support::PosixFiles()) {
    std::vector<std::string> plain;
    for (const auto& e : local->Entries) {
      if (e.Name != "to-c" && e.Name != "dangling") plain.push_back(e.Name);
    }
    std::sort(plain.begin(), plain.end());
    EXPECT_EQ(plain, (std::vector<std::string>{".zevrin-notes.txt", "A", "B", "b", "c"}));
    for (const auto& e : local->Entries) {
      if (e.Name == "b") {
        EXPECT_EQ(e.Path, LocalText(Share()) + "/b");
      }
    }
  } else {
    EXPECT_EQ(names(*local), want);
  }
  std::vector<const files::Listing*> alike{&*remote};
  if (support::PosixFiles()) alike.push_back(&*local);
  for (const files::Listing* l : alike) {
    const std::string path = l == &*remote ? share : LocalText(Share());
    EXPECT_TRUE(l->CanUp);
    ASSERT_EQ(l->Entries.size(), want.size());
    const files::Entry& b = l->Entries[4];
    EXPECT_EQ(b.Path, path + "/b");
    EXPECT_EQ(b.Size, 3);
    EXPECT_FALSE(b.IsDir || b.IsLink);
    // Seconds on the wire; within a minute of now.
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LT(std::llabs(b.ModTime - now), 60000) << b.ModTime;
    const files::Entry& toC = l->Entries[6];
    EXPECT_TRUE(toC.IsLink);
    EXPECT_FALSE(toC.IsDir);  // a link to a folder is a link
    EXPECT_EQ(toC.Size, 0);
    EXPECT_TRUE(l->Entries[0].IsDir);
    EXPECT_EQ(l->Entries[0].Size, 0);
  }
  // Local times keep their milliseconds; the server's are whole seconds.
  if (support::PosixFiles()) {
    EXPECT_EQ(remote->Entries[4].ModTime / 1000, local->Entries[4].ModTime / 1000);
  }

  // An empty folder lists as an empty list.
  MkdirShared("empty");
  auto empty = manager->ListRemote(share + "/empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Entries.empty());
  EXPECT_EQ(files::ToJSON(*empty)["entries"], nlohmann::ordered_json::array());
}

TEST_F(FilesTest, RemotePathsResolveAgainstTheHomeFolder) {
  StartServer();
  const std::string home = MustConnect();
  auto l = manager->ListRemote("");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->Path, home);
  l = manager->ListRemote("/");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Path, "/");
  EXPECT_EQ(l->Parent, "/");
  EXPECT_FALSE(l->CanUp);
  // A relative path is under the home folder; ".." never climbs over "/".
  std::string climb;
  for (int i = 0; i < 40; ++i) climb += "../";
  l = manager->ListRemote(climb + Remote(Share()).substr(1));
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->Path, Remote(Share()));

  WriteShared("file", "x");
  struct Case {
    std::string path, want;
  };
  for (const Case& c : std::vector<Case>{
           {Remote(Share()) + "/file", "the path is not a folder"},
           {Remote(Share()) + "/missing", "File not found."},
           {std::string("/tmp\0/etc", 9), "the path is invalid"},
           {"/" + std::string(1 << 20, 'a'), "the path is invalid"},
       }) {
    auto r = manager->ListRemote(c.path);
    ASSERT_FALSE(r) << c.path.substr(0, 80);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST_F(FilesTest, LocalListingOfHomeVolumesAndBadPaths) {
  auto home = manager->ListLocal("");
  ASSERT_TRUE(home) << home.error().Message();
  EXPECT_EQ(home->Path, *files::cleanLocal(platform::HomeDir()));

  auto drives = manager->ListLocal("drives://");
  ASSERT_TRUE(drives);
  EXPECT_EQ(drives->Path, "drives://");
  EXPECT_EQ(drives->Parent, "drives://");
  EXPECT_FALSE(drives->CanUp);
  ASSERT_FALSE(drives->Entries.empty());
  for (const auto& e : drives->Entries) EXPECT_TRUE(e.IsDir) << e.Path;

  // "/" on Linux, the first drive on Windows.
  auto root = manager->ListLocal(drives->Entries[0].Path);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Parent, "drives://");
  EXPECT_TRUE(root->CanUp);

  support::TempDir dir;
  support::WriteFile(dir.path() / "f", "x");
  struct Case {
    std::string path, want;
  };
  for (const Case& c : std::vector<Case>{
           {"relative/path", "the local path must be absolute"},
           {"../../etc", "the local path must be absolute"},
           {(dir.path() / "f").string(), "the path is not a folder"},
           {(dir.path() / "missing").string(), "File not found."},
           {std::string("/tmp\0x", 6), "the path is invalid"},
           {"/" + std::string(1 << 20, 'a'), "the path is invalid"},
       }) {
    auto r = manager->ListLocal(c.path);
    ASSERT_FALSE(r) << c.path.substr(0, 80);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // A folder no one may read, where the test itself cannot read it either:
  // root reads it all the same, and on Windows the bits only make it
  // read-only.
  fs::create_directory(dir.path() / "locked");
  fs::permissions(dir.path() / "locked", fs::perms::none);
  std::error_code unreadable;
  fs::directory_iterator probe(dir.path() / "locked", unreadable);
  if (unreadable) {
    auto r = manager->ListLocal((dir.path() / "locked").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Permission denied.");
  }
}

// Names with "/" or NUL, "." and "..", empty and over-long names are never
// listed; every other name is, and its path names that entry exactly.
TEST_F(FilesTest, HostileNamesFromTheServerNeverBecomePathsOutsideTheFolder) {
  StartServer(filestest::FakeServer("hostile-names"));
  MustConnect();
  auto l = manager->ListRemote("/srv");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(names(*l), (std::vector<std::string>{"back\\..\\..\\slash", "ctl\x1b[31m", "plain.txt", "trail "}));
  for (const auto& e : l->Entries) {
    auto path = files::remotePathArg("/", e.Path);
    ASSERT_TRUE(path) << e.Path;
    EXPECT_EQ(files::remoteDir(*path), "/srv") << *path;
    EXPECT_EQ(*path, "/srv/" + e.Name);
  }
}

}  // namespace
