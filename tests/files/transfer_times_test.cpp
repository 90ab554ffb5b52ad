// Times through a real sshd, both ways: every copied file and every folder
// the transfer made takes its source's access and modification times (whole
// seconds, as SFTP carries them), with OpenSSH's sftp-server as shipped and
// with SETSTAT and FSETSTAT refused, where an upload still brings every file
// and logs that the times were not kept. Times are read before any copied
// file is read: reading would move an old access time.
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "support/files.h"
#include "support/process.h"
#include "transfer_fixture.h"

namespace filestest {
namespace {

namespace fs = std::filesystem;

struct Stamp {
  long long access = 0;
  long long modified = 0;
  bool operator==(const Stamp&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Stamp& s) { return os << "a=" << s.access << " m=" << s.modified; }

// Sets both times of p (a link not followed) to whole seconds.
void Stamp(const fs::path& p, const struct Stamp& s) {
  for (const auto& [flag, secs] : {std::pair{"-a", s.access}, std::pair{"-m", s.modified}}) {
    auto r = support::RunCommand({"touch", "-h", flag, "-d", "@" + std::to_string(secs), p.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
}

struct Stamp StampOf(const fs::path& p) {
  auto r = support::RunCommand({"stat", "-c", "%X %Y", p.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  struct Stamp s;
  std::istringstream(r.out) >> s.access >> s.modified;
  return s;
}

// The tree "tree" below root: two folders under it, a file in each; its
// times are set deepest first, since making an entry moves its folder's.
std::map<std::string, struct Stamp> MakeTree(const std::function<void(const std::string&)>& mkdir,
                                             const std::function<void(const std::string&)>& write,
                                             const fs::path& root) {
  std::map<std::string, struct Stamp> stamps = {
      {"tree/sub/deeper/c.txt", {1300000000, 1300000500}},
      {"tree/sub/deeper", {1310000000, 1310000500}},
      {"tree/sub/b.txt", {1320000000, 1320000500}},
      {"tree/sub", {1330000000, 1330000500}},
      {"tree/a.txt", {1340000000, 1340000500}},
      {"tree", {1350000000, 1350000500}},
  };
  mkdir("tree");
  mkdir("tree/sub");
  mkdir("tree/sub/deeper");
  write("tree/a.txt");
  write("tree/sub/b.txt");
  write("tree/sub/deeper/c.txt");
  for (const char* rel : {"tree/sub/deeper/c.txt", "tree/sub/deeper", "tree/sub/b.txt", "tree/a.txt", "tree/sub",
                          "tree"}) {
    Stamp(root / rel, stamps[rel]);
  }
  return stamps;
}

class TimesBothServers : public ServerParamTest {};

TEST_P(TimesBothServers, UploadsKeepTheTimesOfFilesAndOfTheFoldersTheyMake) {
  const fs::path src = Local("src");
  auto stamps = MakeTree([&](const std::string& rel) { fs::create_directories(src / rel); },
                         [&](const std::string& rel) { support::WriteFile(src / rel, "data of " + rel); }, src);
  MkdirShared("up");
  auto batch = manager->Upload({(src / "tree").string()}, Remote(Share() / "up"));
  ASSERT_TRUE(batch);
  for (const auto& t : WaitEnded(*batch)) EXPECT_EQ(t.Status, State::Completed) << t.Name << ": " << t.Message;
  if (refusing()) {
    EXPECT_TRUE(log->Has("times not kept"));
    EXPECT_TRUE(log->Has("folder times not kept"));
  } else {
    for (const auto& [rel, want] : stamps) {
      const struct Stamp got = StampOf(Share() / "up" / rel);
      EXPECT_EQ(got.modified, want.modified) << rel;
      // Under Wine, opening a file to copy it already moves an old access
      // time (relatime) before the copy can read it.
      if (support::PosixFiles() || fs::is_directory(src / rel)) {
        EXPECT_EQ(got.access, want.access) << rel;
      }
    }
    EXPECT_FALSE(log->Has("not kept"));
  }
  for (const char* rel : {"tree/a.txt", "tree/sub/b.txt", "tree/sub/deeper/c.txt"}) {
    EXPECT_EQ(Slurp(Share() / "up" / rel), std::string("data of ") + rel);
  }
  EXPECT_TRUE(Leftovers(Share()).empty());
}

TEST_P(TimesBothServers, DownloadsKeepTheTimesOfFilesAndOfTheFoldersTheyMakeButNotOfOnesThere) {
  MkdirShared("down");
  auto stamps = MakeTree([&](const std::string& rel) { MkdirShared("down/" + rel); },
                         [&](const std::string& rel) { WriteShared("down/" + rel, "data of " + rel); },
                         Share() / "down");
  const fs::path back = Local("back");
  // A folder already there is merged into and keeps times of its own.
  fs::create_directories(back / "tree");
  auto batch = manager->Download({Remote(Share() / "down" / "tree")}, back.string());
  ASSERT_TRUE(batch);
  for (const auto& t : WaitEnded(*batch)) EXPECT_EQ(t.Status, State::Completed) << t.Name << ": " << t.Message;
  for (const auto& [rel, want] : stamps) {
    if (rel == "tree") continue;
    EXPECT_EQ(StampOf(back / rel), want) << rel;
  }
  EXPECT_NE(StampOf(back / "tree").modified, stamps["tree"].modified);
  for (const char* rel : {"tree/a.txt", "tree/sub/b.txt", "tree/sub/deeper/c.txt"}) {
    EXPECT_EQ(Slurp(back / rel), std::string("data of ") + rel);
  }
  EXPECT_FALSE(log->Has("not kept"));
  EXPECT_TRUE(Leftovers(back).empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, TimesBothServers, ::testing::Values(kSftpServer, kRefusingSetstat),
                         [](const auto& p) { return p.index == 0 ? "Shipped" : "RefusingSetstat"; });

}  // namespace
}  // namespace filestest
