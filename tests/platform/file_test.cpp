#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fd.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using support::ReadFile;
using support::WriteFile;

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReplaceFileAtomic, CreatesAndReplacesOwnerOnly) {
  support::TempDir tmp;
  fs::path path = tmp / "known_hosts";
  ASSERT_TRUE(platform::ReplaceFileAtomic(path.string(), "first\n", ".knownhosts-", ""));
  EXPECT_EQ(ReadFile(path), "first\n");
  EXPECT_EQ(modeOf(path), 0600u);

  // A previous file readable by others, and a stale backup, are both replaced.
  chmod(path.c_str(), 0644);
  WriteFile(tmp / "known_hosts.bak", "stale");
  std::string big(300000, 'x');
  ASSERT_TRUE(platform::ReplaceFileAtomic(path.string(), big, ".knownhosts-", ""));
  EXPECT_EQ(ReadFile(path), big);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"known_hosts"});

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
  EXPECT_EQ(s.error().Message(),
            "rename " + path.string() + " " + path.string() + ".bak: Is a directory");
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"profiles.json", "profiles.json.bak"}));
}

TEST(ReplaceFileAtomic, MissingFolderFailsCleanly) {
  support::TempDir tmp;
  auto s = platform::ReplaceFileAtomic((tmp / "nope" / "f").string(), "x", "profiles-", ".tmp");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("open " + (tmp / "nope").string() + "/profiles-", 0), 0u) << s.error().Message();
  EXPECT_TRUE(platform::IsNotExist(s.error()));
  EXPECT_TRUE(entries(tmp.path()).empty());
}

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
  EXPECT_EQ(modeOf(tmp / "a"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
  ASSERT_TRUE(platform::MakeDirs(deep.string() + "/", 0700));

  // An existing folder keeps its mode.
  chmod(deep.c_str(), 0755);
  ASSERT_TRUE(platform::MakeDirs(deep.string(), 0700));
  EXPECT_EQ(modeOf(deep), 0755u);

  WriteFile(tmp / "file", "x");
  auto s = platform::MakeDirs((tmp / "file" / "sub").string(), 0700);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "mkdir " + (tmp / "file").string() + ": Not a directory");
}

TEST(ReadFile, ContentAndMissingFile) {
  support::TempDir tmp;
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  WriteFile(tmp / "f", data);
  auto got = platform::ReadFile((tmp / "f").string());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data);
  auto missing = platform::ReadFile((tmp / "g").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + (tmp / "g").string() + ": No such file or directory");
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
  EXPECT_TRUE(c.Close());
  // The read end is closed: writing now fails with EPIPE (SIGPIPE ignored).
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write(w.fd(), "x", 1), -1);
  int raw = w.Release();
  EXPECT_FALSE(w.valid());
  EXPECT_EQ(close(raw), 0);
}

}  // namespace
