// One file at a time both ways through a real sshd, with OpenSSH's
// sftp-server as shipped and with posix-rename and fsync refused: every
// copied file compared byte for byte, no temporary file left on either side,
// permission bits carried over, replacing an existing file in both commit
// paths, cancel mid-file and the loss of the session mid-file.
#include <filesystem>

#include "support/fault_proxy.h"
#include "support/files.h"
#include "transfer_fixture.h"

namespace filestest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

class CopyBothServers : public TransferTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    StartServer(GetParam());
    MustConnect();
  }
};

// Sizes around the edges of the copy: nothing, under one buffer, 1 MiB, and
// more than the write-behind and read-ahead keep in flight (8 MiB).
TEST_P(CopyBothServers, FilesOfEverySizeGoUpAndComeBackByteForByte) {
  const fs::path src = Local("src");
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"empty", 0}, {"small", 1000}, {"one-mib", 1 << 20}, {"big", (9 << 20) + 12345}};
  std::vector<std::string> paths;
  unsigned seed = 1;
  for (const auto& [name, size] : files) {
    support::WriteFile(src / name, Pattern(size, seed++));
    paths.push_back((src / name).string());
  }
  MkdirShared("up");
  auto batch = manager->Upload(paths, Remote(Share() / "up"));
  ASSERT_TRUE(batch) << batch.error().Message();
  for (const auto& t : WaitEnded(*batch)) {
    EXPECT_EQ(t.Status, State::Completed) << t.Name << ": " << t.Message;
    EXPECT_EQ(t.Message, "");
    EXPECT_EQ(t.Percent, 100);
    EXPECT_EQ(t.BytesDone, t.TotalBytes);
    EXPECT_EQ(t.Completed, 1);
  }
  EXPECT_EQ(Tree(Share() / "up"), Tree(src));

  const fs::path back = Local("back");
  std::vector<std::string> remote;
  for (const auto& [name, size] : files) remote.push_back(Remote(Share() / "up" / name));
  auto down = manager->Download(remote, back.string());
  ASSERT_TRUE(down) << down.error().Message();
  for (const auto& t : WaitEnded(*down)) EXPECT_EQ(t.Status, State::Completed) << t.Name << ": " << t.Message;
  EXPECT_EQ(Tree(back), Tree(src));
  EXPECT_TRUE(Leftovers(Share()).empty());
  EXPECT_TRUE(Leftovers(back.parent_path()).empty());
}

// A private file stays private both ways: downloads take the source's bits
// under the umask, uploads get them exactly through SETSTAT.
TEST_P(CopyBothServers, PermissionBitsFollowTheSource) {
  SKIP_WITHOUT_POSIX_FILES();
  const fs::path src = Local("src");
  support::WriteFile(src / "key", "secret");
  support::WriteFile(src / "shared", "group may write");
  support::SetMode(src / "key", 0600);
  support::SetMode(src / "shared", 0664);
  MkdirShared("up");
  auto batch = manager->Upload({(src / "key").string(), (src / "shared").string()}, Remote(Share() / "up"));
  ASSERT_TRUE(batch);
  for (const auto& t : WaitEnded(*batch)) EXPECT_EQ(t.Status, State::Completed) << t.Message;
  EXPECT_EQ(support::ModeOf(Share() / "up" / "key"), 0600u);
  // The server's umask (022) would have made this 0644.
  EXPECT_EQ(support::ModeOf(Share() / "up" / "shared"), 0664u);

  WriteShared("private.dump", "rows");
  support::SetMode(Share() / "private.dump", 0600);
  WriteShared("public.txt", "hello");
  support::SetMode(Share() / "public.txt", 0666);
  const fs::path back = Local("back");
  auto down = manager->Download({Remote(Share() / "private.dump"), Remote(Share() / "public.txt")},
                                back.string());
  ASSERT_TRUE(down);
  for (const auto& t : WaitEnded(*down)) EXPECT_EQ(t.Status, State::Completed) << t.Message;
  EXPECT_EQ(support::ModeOf(back / "private.dump"), 0600u & ~support::CurrentUmask());
  EXPECT_EQ(support::ModeOf(back / "public.txt"), 0666u & ~support::CurrentUmask());
}

// Replacing takes the one-step rename where the server offers it and the
// move-aside otherwise; either way the new bytes arrive and no old or
// temporary file stays behind.
TEST_P(CopyBothServers, ReplacingAnExistingFileLeavesOnlyTheNewOne) {
  const fs::path src = Local("src");
  support::WriteFile(src / "report.txt", Pattern(300000, 7));
  MkdirShared("up");
  WriteShared("up/report.txt", "old content");
  auto batch = manager->Upload({(src / "report.txt").string()}, Remote(Share() / "up"));
  ASSERT_TRUE(batch);
  auto q = WaitQuestion(*batch);
  EXPECT_EQ(q.ConflictName, "report.txt");
  EXPECT_EQ(q.ConflictPath, Remote(Share() / "up" / "report.txt"));
  ASSERT_TRUE(manager->Resolve(q.ID, "replace"));
  auto ended = WaitEnded(*batch);
  EXPECT_EQ(ended[0].Status, State::Completed) << ended[0].Message;
  EXPECT_EQ(Slurp(Share() / "up" / "report.txt"), Pattern(300000, 7));
  EXPECT_EQ(support::Entries(Share() / "up"), std::vector<std::string>{"report.txt"});

  // And locally, by renaming over the old file.
  const fs::path back = Local("back");
  support::WriteFile(back / "report.txt", "stale");
  auto down = manager->Download({Remote(Share() / "up" / "report.txt")}, back.string());
  ASSERT_TRUE(down);
  ASSERT_TRUE(manager->Resolve(WaitQuestion(*down).ID, "replace"));
  EXPECT_EQ(WaitEnded(*down)[0].Status, State::Completed);
  EXPECT_EQ(Slurp(back / "report.txt"), Pattern(300000, 7));
  EXPECT_EQ(support::Entries(back), std::vector<std::string>{"report.txt"});
}

INSTANTIATE_TEST_SUITE_P(Servers, CopyBothServers,
                         ::testing::Values(kSftpServer, "/usr/lib/openssh/sftp-server -P posix-rename,fsync"),
                         [](const auto& p) { return p.index == 0 ? "Shipped" : "NoPosixRenameNoFsync"; });

// Through a relay that can freeze and cut the connection.
class CopyThroughProxy : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    StartServer();
    proxy = support::FaultProxy::Start(sshd->port());
    ASSERT_TRUE(proxy);
    auto c = Config();
    c.Port = proxy->port();
    auto home = manager->Connect({}, "p1", c);
    ASSERT_TRUE(home) << home.error().Message();
  }
  std::unique_ptr<support::FaultProxy> proxy;
};

// A write blocked on a silent link is broken by Cancel; the old file stays
// and, once the link carries traffic again, the temporary file is removed.
TEST_F(CopyThroughProxy, CancelMidFileKeepsTheOldFileAndLeavesNoTemporaryFile) {
  const fs::path src = Local("src");
  support::WriteFile(src / "big.bin", Pattern(64 << 20, 3));
  MkdirShared("up");
  WriteShared("up/big.bin", "the old file");
  auto batch = manager->Upload({(src / "big.bin").string()}, Remote(Share() / "up"));
  ASSERT_TRUE(batch);
  ASSERT_TRUE(manager->Resolve(WaitQuestion(*batch).ID, "replace"));
  ASSERT_TRUE(WaitUntil([&](const auto& all) { return !all.empty() && all[0].BytesDone > 0; }));
  proxy->Freeze();
  ASSERT_TRUE(manager->CancelBatch(*batch));
  proxy->Pass();
  auto ended = WaitEnded(*batch);
  EXPECT_EQ(ended[0].Status, State::Cancelled);
  EXPECT_EQ(ended[0].Message, "Transfer cancelled. 1 cancelled");
  EXPECT_EQ(Slurp(Share() / "up" / "big.bin"), "the old file");
  // The cleanup runs in the worker just before the transfer ends.
  EXPECT_TRUE(Leftovers(Share()).empty());
  EXPECT_TRUE(manager->Cancel(ended[0].ID)) << "cancelling an ended transfer succeeds";
}

// The session lost mid-download: the item fails with the connection's text,
// nothing arrives at the destination and no temporary file stays.
TEST_F(CopyThroughProxy, SessionLossMidFileFailsTheItemAndLeavesNothing) {
  WriteShared("big.bin", Pattern(96 << 20, 5));
  const fs::path back = Local("back");
  auto batch = manager->Download({Remote(Share() / "big.bin")}, back.string());
  ASSERT_TRUE(batch);
  ASSERT_TRUE(WaitUntil([&](const auto& all) { return !all.empty() && all[0].BytesDone > 0; }));
  proxy->CutAll();
  auto ended = WaitEnded(*batch);
  EXPECT_EQ(ended[0].Status, State::Failed);
  EXPECT_EQ(ended[0].Message, "The SSH connection was interrupted. 1 failed");
  EXPECT_TRUE(support::Entries(back).empty());
}

}  // namespace
}  // namespace filestest
