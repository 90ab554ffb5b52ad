/*
 * Exercises the file helpers on a real temporary folder: atomic replacement, folder creation,
 * whole-file reading and descriptor ownership. The replacement tests look at the content, the mode
 * and the folder listing together, because a replacement may leave neither its temporary file nor
 * its .bak behind. Failures are compared by their text, which names the system call and the path.
 * The last test watches the name from a second thread while the file is replaced again and again.
 */
#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/fd.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using support::Entries;
using support::ModeOf;
using support::ReadFile;
using support::WriteFile;

// The last two arguments are the start and the end of the temporary file's name. Going from short
// to long to empty content shows that nothing of the previous file survives and that empty content
// is valid.
TEST(ReplaceFileAtomic, CreatesAndReplacesOwnerOnly) {
  support::TempDir tmp;
  fs::path path = tmp / "known_hosts";
  ASSERT_TRUE(platform::ReplaceFileAtomic(path.string(), "first\n", ".knownhosts-", ""));
  EXPECT_EQ(ReadFile(path), "first\n");
  EXPECT_EQ(ModeOf(path), 0600u);

  // A previous file readable by others, and a stale backup, are both replaced.
  chmod(path.c_str(), 0644);
  WriteFile(tmp / "known_hosts.bak", "stale");
  std::string big(300000, 'x');
  ASSERT_TRUE(platform::ReplaceFileAtomic(path.string(), big, ".knownhosts-", ""));
  EXPECT_EQ(ReadFile(path), big);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{"known_hosts"});

  ASSERT_TRUE(platform::ReplaceFileAtomic(path.string(), "", "profiles-", ".tmp"));
  EXPECT_EQ(ReadFile(path), "");
}

TEST(ReplaceFileAtomic, FailedMoveAsideKeepsOldFile) {
  // A non-empty folder where the backup goes: it cannot be removed, and the
  // old file cannot be renamed onto it, even by root.
  support::TempDir tmp;
  fs::path path = tmp / "profiles.json";
  WriteFile(path, "old");
  fs::create_directories(tmp / "profiles.json.bak" / "inside");
  auto s = platform::ReplaceFileAtomic(path.string(), "new", "profiles-", ".tmp");
  ASSERT_FALSE(s);
  // The backup is made with link, which fails when its name is taken and leaves the old file under
  // its own name throughout. That is why the old content can still be read after the failure.
  EXPECT_EQ(s.error().Message(), "link " + path.string() + " " + path.string() + ".bak: File exists");
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(Entries(tmp.path()), (std::vector<std::string>{"profiles.json", "profiles.json.bak"}));
}

TEST(ReplaceFileAtomic, MissingFolderFailsCleanly) {
  support::TempDir tmp;
  auto s = platform::ReplaceFileAtomic((tmp / "nope" / "f").string(), "x", "profiles-", ".tmp");
  ASSERT_FALSE(s);
  // Calling rfind with position 0 tests for a prefix; the rest of the temporary name varies and is
  // left out.
  EXPECT_EQ(s.error().Message().rfind("open " + (tmp / "nope").string() + "/profiles-", 0), 0u) << s.error().Message();
  EXPECT_TRUE(platform::IsNotExist(s.error()));
  EXPECT_TRUE(Entries(tmp.path()).empty());
}

// Writing through the link would have changed the target; here the name itself is replaced, so the
// link becomes a plain file.
TEST(ReplaceFileAtomic, ReplacesALinkNotItsTarget) {
  support::TempDir tmp;
  WriteFile(tmp / "target", "target");
  fs::create_symlink(tmp / "target", tmp / "link");
  ASSERT_TRUE(platform::ReplaceFileAtomic((tmp / "link").string(), "new", "x-", ".tmp"));
  EXPECT_EQ(ReadFile(tmp / "target"), "target");
  EXPECT_FALSE(fs::is_symlink(tmp / "link"));
  EXPECT_EQ(ReadFile(tmp / "link"), "new");
}

TEST(MakeDirs, CreatesMissingFoldersOwnerOnly) {
  support::TempDir tmp;
  fs::path deep = tmp / "a" / "b" / "c";
  ASSERT_TRUE(platform::MakeDirs(deep.string(), 0700));
  EXPECT_EQ(ModeOf(tmp / "a"), 0700u);
  EXPECT_EQ(ModeOf(deep), 0700u);
  // The folder exists by now and the path ends in a slash; both must count as success.
  ASSERT_TRUE(platform::MakeDirs(deep.string() + "/", 0700));

  // An existing folder keeps its mode.
  chmod(deep.c_str(), 0755);
  ASSERT_TRUE(platform::MakeDirs(deep.string(), 0700));
  EXPECT_EQ(ModeOf(deep), 0755u);

  WriteFile(tmp / "file", "x");
  auto s = platform::MakeDirs((tmp / "file" / "sub").string(), 0700);
  ASSERT_FALSE(s);
  // The error names the component that blocked the way, not the full path asked for.
  EXPECT_EQ(s.error().Message(), "mkdir " + (tmp / "file").string() + ": Not a directory");
}

TEST(ReadFile, ContentAndMissingFile) {
  support::TempDir tmp;
  std::string data(200000, '\0');
  // Since 7 and 256 share no factor, this runs through all 256 byte values, zero bytes and line
  // breaks included, so a read that stops at or converts one of them is noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  WriteFile(tmp / "f", data);
  auto got = platform::ReadFile((tmp / "f").string());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data);
  auto missing = platform::ReadFile((tmp / "g").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + (tmp / "g").string() + ": No such file or directory");
  // An error that carries text alone must not pass for a missing file.
  EXPECT_FALSE(platform::IsNotExist(common::Error("other")));
}

TEST(UniqueFd, OwnsExactlyOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  platform::UniqueFd a(fds[0]);
  platform::UniqueFd w(fds[1]);
  platform::UniqueFd b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.fd(), fds[0]);
  platform::UniqueFd c;
  c = std::move(b);
  EXPECT_EQ(c.fd(), fds[0]);
  EXPECT_TRUE(c.Close());
  EXPECT_FALSE(c.valid());
  // Closing an empty UniqueFd succeeds, so callers may close twice.
  EXPECT_TRUE(c.Close());
  // The read end is closed: writing now fails with EPIPE (SIGPIPE ignored).
  signal(SIGPIPE, SIG_IGN);
  // The write fails only if no copy of the read end is still open, which shows that the two moves
  // left a single owner.
  EXPECT_EQ(write(w.fd(), "x", 1), -1);
  int raw = w.Release();
  EXPECT_FALSE(w.valid());
  // After Release the caller has to close the descriptor; a result of 0 shows that w had not
  // closed it already.
  EXPECT_EQ(close(raw), 0);
}

}  // namespace

TEST(ReplaceFileAtomic, TheFileNeverDisappearsWhileItIsReplaced) {
  // A crash at any moment must find a file under the name: a missing file
  // reads as a first start, which would write an empty store over everything.
  support::TempDir tmp;
  fs::path path = tmp / "profiles.json";
  WriteFile(path, "v0");
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::thread watcher([&] {
    struct stat st {};
    while (!done) {
      // Uses lstat so that the name itself is tested. The watcher only samples, so a short gap
      // could slip past one replacement; 300 rounds give it many chances to be seen.
      if (::lstat(path.c_str(), &st) != 0) ++missing;
    }
  });
  for (int i = 1; i <= 300; ++i) {
    ASSERT_TRUE(platform::ReplaceFileAtomic(path.string(), "v" + std::to_string(i), "profiles-", ".tmp"));
  }
  done = true;
  watcher.join();
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(ReadFile(path), "v300");
  EXPECT_FALSE(fs::exists(tmp / "profiles.json.bak"));
}
