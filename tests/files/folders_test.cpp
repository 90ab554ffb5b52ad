// Creating, renaming and deleting on both sides, checked on disk; the same
// cases run against the server (through OpenSSH's sftp-server) and the
// local file system.
#include <gtest/gtest.h>

#include <filesystem>

#include "files/errors.h"
#include "files/paths.h"
#include "platform/local_fs.h"
#include "files_fixture.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using filestest::FilesTest;

// These texts are compared whole with what the manager returns, so rewording a message there fails
// the cases here.
const std::string kExists = "A file with that name already exists.";
const std::string kNotEmpty = "The folder is not empty. Only empty folders can be deleted.";

// One side's operations, so that a case reads the same for both.
struct SideOps {
  // Serves three purposes in the test: the trace label, the subfolder each side works in, and the
  // switch that picks the path form.
  const char* name;
  // create takes the parent folder and the new name, while rename takes the full path of the
  // existing entry and a bare new name.
  std::function<common::Status(const std::string&, const std::string&)> create, rename;
  std::function<common::Status(const std::vector<std::string>&)> remove;
};

// Success becomes "", so a single EXPECT_EQ checks both that a call worked and, where it must
// fail, the exact text.
std::string messageOf(const common::Status& s) { return s ? "" : s.error().Message(); }

class FolderOps : public FilesTest {
 protected:
  // Call this from the test body: the lambdas copy the shared pointer that manager holds at that
  // moment, and a later change of the member would not reach them.
  std::vector<SideOps> sides() {
    auto m = manager;
    return {
        {"remote", [m](auto& p, auto& n) { return m->CreateRemoteFolder(p, n); },
         [m](auto& p, auto& n) { return m->RenameRemote(p, n); }, [m](auto& ps) { return m->DeleteRemote(ps); }},
        {"local", [m](auto& p, auto& n) { return m->CreateLocalFolder(p, n); },
         [m](auto& p, auto& n) { return m->RenameLocal(p, n); }, [m](auto& ps) { return m->DeleteLocal(ps); }},
    };
  }
};

// The steps build on each other within one side: "file" becomes "renamed" and is then deleted,
// "new" gets a file that keeps it from being deleted, and "a:b" is made early and removed near the
// end. Moving a step changes what the later ones find on disk.
TEST_F(FolderOps, CreateRenameDeleteOnBothSides) {
  StartServer();
  MustConnect();
  for (const SideOps& side : sides()) {
    SCOPED_TRACE(side.name);
    const fs::path base = Share() / side.name;
    MkdirShared(side.name);
    const bool remote = std::string(side.name) == "remote";
    // Both forms name the same folder on disk, so base can check the result whichever side did the
    // work.
    const std::string dir = remote ? Remote(base) : LocalText(base);
    WriteShared(std::string(side.name) + "/file", "data");

    EXPECT_EQ(messageOf(side.create(dir, "new")), "");
    EXPECT_TRUE(fs::is_directory(base / "new"));
    EXPECT_EQ(messageOf(side.create(dir, "new")), kExists);
    EXPECT_EQ(messageOf(side.create(dir, "file")), kExists);
    EXPECT_EQ(support::ReadFile(base / "file"), "data");
    // The empty name and the one with a newline get the same message as the separators, and
    // "../escape" is refused rather than resolved.
    for (const char* bad : {"a/b", "..", "", "x\ny", "../escape"}) {
      EXPECT_EQ(messageOf(side.create(dir, bad)), "enter a folder name without path separators") << bad;
    }
    // Linux holds any of these characters, and so does the server; a
    // Windows name holds none. Such names are looked up on the Linux side,
    // since Wine shows them to a Windows program under other names.
    const bool anyChar = remote || platform::NameRuleForLocalFiles() == platform::LocalNameRule::Posix;
    // An empty expectation means success, as messageOf gives it.
    const std::string wantOdd = anyChar ? "" : "enter a folder name without path separators";
    auto onLinux = [](const char* test, const fs::path& p) {
      return support::RunCommand({"test", test, p.string()}).exitCode == 0;
    };
    EXPECT_EQ(messageOf(side.create(dir, "a:b")), wantOdd);
    EXPECT_EQ(messageOf(side.create(dir, "report: Q1?")), wantOdd);
    EXPECT_EQ(onLinux("-d", base / "report: Q1?"), anyChar);

    EXPECT_EQ(messageOf(side.rename(dir + "/file", "renamed")), "");
    EXPECT_EQ(support::ReadFile(base / "renamed"), "data");
    EXPECT_FALSE(fs::exists(base / "file"));
    // The target is a folder and the source a file; the name counts as taken whatever kind of
    // entry holds it.
    EXPECT_EQ(messageOf(side.rename(dir + "/renamed", "new")), kExists);
    // Renaming an entry to the name it already has succeeds and is not reported as a clash with
    // itself.
    EXPECT_EQ(messageOf(side.rename(dir + "/renamed", "renamed")), "");
    EXPECT_EQ(messageOf(side.rename(dir + "/renamed", "../outside")), "enter a name without path separators");
    EXPECT_EQ(messageOf(side.rename(dir + "/missing", "x")), "File not found.");
    EXPECT_FALSE(fs::exists(base / "x"));

    WriteShared(std::string(side.name) + "/new/inner", "x");
    EXPECT_EQ(messageOf(side.remove({dir + "/new"})), kNotEmpty);
    EXPECT_TRUE(fs::exists(base / "new" / "inner"));
    // The middle path exists and is deleted although the one before it failed: a failure does not
    // end the batch. The two failures come back as one message, joined by a space.
    EXPECT_EQ(messageOf(side.remove({dir + "/gone1", dir + "/renamed", dir + "/gone2"})),
              "File not found. File not found.");
    EXPECT_FALSE(fs::exists(base / "renamed"));
    EXPECT_EQ(messageOf(side.remove({})), "select a file or folder");
    if (anyChar) {
      EXPECT_EQ(messageOf(side.remove({dir + "/a:b"})), "");
      EXPECT_FALSE(onLinux("-e", base / "a:b"));
    }

    // A link goes, never what it points to. Wine shows the program a
    // link's target, so locally only Linux has a link to remove.
    if (remote || support::PosixFiles()) {
      // The target is relative, so it resolves beside the link to the "new" folder that still
      // holds "inner". Following the link would therefore meet a folder that is not empty.
      support::MakeSymlink("new", base / "link");
      EXPECT_EQ(messageOf(side.remove({dir + "/link"})), "");
      EXPECT_FALSE(fs::is_symlink(base / "link"));
      EXPECT_TRUE(fs::exists(base / "new" / "inner"));
    }
  }
}

// No server is started: the local operations work without a session.
TEST_F(FolderOps, LocalRulesForPathsAndHardLinks) {
  support::TempDir dir;
  const std::string d = dir.path().string();
  // An empty path is refused here, whereas ListLocal takes it as the home folder.
  EXPECT_EQ(messageOf(manager->CreateLocalFolder("", "x")), "the local folder is invalid");
  EXPECT_EQ(messageOf(manager->CreateLocalFolder("drives://", "x")), "the local folder is invalid");
  EXPECT_EQ(messageOf(manager->CreateLocalFolder("relative", "x")), "the local folder is invalid");
  EXPECT_EQ(messageOf(manager->RenameLocal("drives://", "x")), "the local path is invalid");
  EXPECT_EQ(messageOf(manager->RenameLocal(std::string(1 << 20, '/'), "x")), "the local path is invalid");
  // The explicit length of 4 keeps the NUL inside the string; a plain literal would end at "/a".
  // Each bad path adds its own message.
  EXPECT_EQ(messageOf(manager->DeleteLocal({"relative", std::string("/a\0b", 4)})),
            "the local path is invalid the local path is invalid");

  // Two names of one file: renaming one onto the other is no case change
  // and replaces nothing.
  support::WriteFile(dir.path() / "a", "one");
  fs::create_hard_link(dir.path() / "a", dir.path() / "b");
  EXPECT_EQ(messageOf(manager->RenameLocal(d + "/a", "b")), kExists);
  EXPECT_TRUE(fs::exists(dir.path() / "a"));
  EXPECT_TRUE(fs::exists(dir.path() / "b"));

  // 5,000 paths, all tried.
  std::vector<std::string> many;
  // The longest name is "missing-4999" plus 200 letters, 212 bytes. That stays below the usual
  // limit of 255, so the failure is a missing file and not an over-long name.
  for (int i = 0; i < 5000; ++i) many.push_back(d + "/missing-" + std::to_string(i) + std::string(200, 'x'));
  auto r = manager->DeleteLocal(many);
  ASSERT_FALSE(r);
  // Each message with its space is 16 bytes and the last has no space after it: 5000 * 16 - 1 =
  // 79,999. A shorter text would mean that paths were skipped or messages cut.
  EXPECT_EQ(r.error().Message().size(), 5000 * std::string("File not found. ").size() - 1);
}

TEST_F(FolderOps, RemoteOperationsNeedASession) {
  // The missing session is reported before the arguments are looked at: even the empty selection
  // gets this message, not "select a file or folder".
  for (const auto& s : {manager->CreateRemoteFolder("/", "x"), manager->RenameRemote("/x", "y"),
                        manager->DeleteRemote({}), manager->DeleteRemote({"/x"})}) {
    EXPECT_EQ(messageOf(s), "open a server connection first");
  }
}

TEST_F(FolderOps, MkdirWithParentsAndItsLimits) {
  StartServer();
  MustConnect();
  // The lease must outlive client, which is only a reference into the leased session. Disconnect
  // waits for borrowers, so the lease also has to be gone before the session can be taken down.
  auto lease = manager->acquire();
  ASSERT_TRUE(lease);
  sftp::Client& client = *(*lease)->sftp;
  const std::string share = Remote(Share());
  WriteShared("file", "x");

  EXPECT_EQ(messageOf(files::mkdirRemote({}, client, share + "/r/a/b/c")), "");
  EXPECT_TRUE(fs::is_directory(Share() / "r/a/b/c"));
  // Folders that are already there are accepted, so repeating the call succeeds.
  EXPECT_EQ(messageOf(files::mkdirRemote({}, client, share + "/r/a/b/c")), "");
  EXPECT_EQ(messageOf(files::mkdirRemote({}, client, share + "/file/x")), "destination exists and is not a folder");
  // The link leads to the real folder "r", yet it is not walked through while the parents are
  // made. explain turns the error into the text the user sees.
  support::MakeSymlink("r", Share() / "link");
  EXPECT_EQ(files::explain(files::mkdirRemote({}, client, share + "/link/x").error()), "Symbolic link skipped.");

  std::string deep = share + "/deep";
  // The 130 levels alone pass the limit, whatever the depth of the share. The check on disk below
  // shows that the refusal comes before the first folder is made.
  for (int i = 0; i < 130; ++i) deep += "/d";
  EXPECT_EQ(messageOf(files::mkdirRemote({}, client, deep)), "directory is too deep");
  EXPECT_FALSE(fs::exists(Share() / "deep"));

  support::TempDir dir;
  const std::string d = dir.path().string();
  EXPECT_EQ(messageOf(files::mkdirLocal(d + "/l/a/b")), "");
  EXPECT_TRUE(fs::is_directory(dir.path() / "l/a/b"));
  support::WriteFile(dir.path() / "f", "x");
  EXPECT_EQ(messageOf(files::mkdirLocal(d + "/f/x")), "destination exists and is not a folder");
  std::string deepLocal = d + "/deep";
  for (int i = 0; i < 130; ++i) deepLocal += "/d";
  EXPECT_EQ(messageOf(files::mkdirLocal(deepLocal)), "directory is too deep");
  EXPECT_EQ(messageOf(files::mkdirLocal("drives://")), "the path is invalid");
}

}  // namespace
