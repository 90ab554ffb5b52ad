// The file manager against a server that goes silent: OpenSSH's
// sftp-server behind the test shim, which holds the replies, stops reading
// or slows chosen requests while a flag file exists. No screen action,
// Connect, Disconnect or Cancel may wait on such a server for ever, and a
// session whose server stopped answering is shown as lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "support/temp_dir.h"
#include "transfer_fixture.h"

namespace filestest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The request names the shim has counted so far.
std::string Counted(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FilesStallTest : public TransferTest {
 protected:
  void TearDown() override {
    // A flag left behind would keep the shim stuck while sshd stops.
    if (!flag.empty()) fs::remove(flag);
    TransferTest::TearDown();
  }
  // Starts sshd with the shim. The flag and the count file live in a folder
  // that the server's user (zvtest when the tests run as root) may see and
  // write.
  void StartShim(const std::string& option) {
    support::SetMode(flags.path(), 0777);
    flag = flags.path() / "flag";
    count = flags.path() / "count";
    StartServer(Shim(option + " " + Remote(flag) + " --count " + Remote(count)));
  }
  void Hold() { support::WriteFile(flag, ""); }
  void Release() { fs::remove(flag); }
  bool Connected() { return manager->State().Connected; }

  support::TempDir flags;
  fs::path flag, count;
};

// A listing whose replies never come fails with the stall text within the
// limit, and the session is dropped as lost (the SSH keepalives would still
// answer).
TEST_F(FilesStallTest, AListingOnASilentServerFailsAndTheSessionShowsLost) {
  StartShim("--no-reply-while");
  manager->sftpOptions.stallLimit = 1500ms;
  MustConnect();
  Hold();
  auto listing = std::async(std::launch::async, [&] { return manager->ListRemote(Remote(Share())); });
  if (listing.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the listing still waits on the silent server";
    Release();
    listing.wait();
    return;
  }
  auto l = listing.get();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "the server stopped answering");
  EXPECT_TRUE(Eventually([&] { return !Connected(); }));
  EXPECT_TRUE(Eventually([&] { return log->Count("sftp connection interrupted profile p1") == 1; }));
  // Nothing is left to use: the screen asks for a new connection.
  auto again = manager->ListRemote(Remote(Share()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "open a server connection first");
}

// The folder operations of the screen meet the same bound.
TEST_F(FilesStallTest, FolderActionsOnASilentServerFail) {
  StartShim("--no-reply-while");
  manager->sftpOptions.stallLimit = 1500ms;
  const std::string share = Remote(Share());
  MkdirShared("old");
  WriteShared("gone.txt", "x");
  const std::vector<std::pair<const char*, std::function<common::Status()>>> actions{
      {"create", [&] { return manager->CreateRemoteFolder(share, "new"); }},
      {"rename", [&] { return manager->RenameRemote(share + "/old", "renamed"); }},
      {"delete", [&] { return manager->DeleteRemote({share + "/gone.txt"}); }},
  };
  for (const auto& [name, action] : actions) {
    SCOPED_TRACE(name);
    MustConnect();
    Hold();
    auto done = std::async(std::launch::async, action);
    if (done.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the action still waits on the silent server";
      Release();
      done.wait();
      return;
    }
    common::Status s = done.get();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "the server stopped answering");
    EXPECT_TRUE(Eventually([&] { return !Connected(); }));
    Release();
  }
}

// Connect gives up a server that never answers the version exchange, and a
// Disconnect during such a Connect (or during a listing stuck on the
// default limit) returns at once and ends it.
TEST_F(FilesStallTest, ConnectAndDisconnectNeverWaitOnASilentServer) {
  StartShim("--no-reply-while");
  Hold();
  {
    manager->sftpOptions.stallLimit = 1500ms;
    auto [t, cancel] = common::WithTimeout({}, 60s);
    auto home = manager->Connect(t, "p1", Config());
    ASSERT_FALSE(home);
    EXPECT_EQ(home.error().Message(), "the server stopped answering");
    EXPECT_FALSE(Connected());
  }
  manager->sftpOptions.stallLimit = files::transfer::kStallLimit;
  fs::remove(count);
  auto connecting = std::async(std::launch::async, [&] { return manager->Connect({}, "p1", Config()); });
  ASSERT_TRUE(Eventually([&] { return Counted(count).find("INIT") != std::string::npos; }));
  auto start = Clock::now();
  auto disconnected = std::async(std::launch::async, [&] { return manager->Disconnect(); });
  bool prompt = disconnected.wait_for(5s) == std::future_status::ready &&
                connecting.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(prompt) << "Disconnect waited behind the Connect";
  if (!prompt) Release();
  EXPECT_TRUE(disconnected.get());
  auto home = connecting.get();
  EXPECT_FALSE(home);
  EXPECT_LT(Clock::now() - start, 10s);

  Release();
  MustConnect();
  fs::remove(count);
  Hold();
  auto listing = std::async(std::launch::async, [&] { return manager->ListRemote(Remote(Share())); });
  ASSERT_TRUE(Eventually([&] { return Counted(count).find("STAT") != std::string::npos; }));
  start = Clock::now();
  EXPECT_TRUE(manager->Disconnect());
  EXPECT_EQ(listing.wait_for(5s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_FALSE(Connected());
  Release();
}

// Cancel ends an upload within about 2 s whatever the server does: whether
// it stopped reading (a send is stuck) or stopped answering (the copy and
// its clean-up wait for replies); the session is then usable or shown lost.
class FilesStallCancelTest : public FilesStallTest, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Server, FilesStallCancelTest, ::testing::Values("--no-read-while", "--no-reply-while"),
                         [](const auto& param) {
                           return std::string(param.param) == "--no-read-while" ? "StopsReading" : "StopsAnswering";
                         });

TEST_P(FilesStallCancelTest, CancelEndsAnUploadAtOnce) {
  StartShim(GetParam());
  MustConnect();
  const fs::path src = Local("src") / "big.bin";
  {
    std::ofstream out(src, std::ios::binary);
    std::string block(1 << 20, 'z');
    for (int i = 0; i < 256; ++i) out << block;
  }
  auto batch = manager->Upload({src.string()}, Remote(Share()));
  ASSERT_TRUE(batch) << batch.error().Message();
  ASSERT_TRUE(Eventually([&] {
    auto b = Batch(*batch);
    return !b.empty() && b[0].BytesDone > 0;
  }));
  Hold();
  // Once the server reads or answers nothing, the copy fills what it may
  // keep in flight and stops.
  std::int64_t last = -1;
  ASSERT_TRUE(Eventually([&] {
    std::int64_t now = Batch(*batch)[0].BytesDone;
    bool still = now == last;
    last = now;
    if (still) return true;
    std::this_thread::sleep_for(500ms);
    return false;
  }));
  auto start = Clock::now();
  ASSERT_TRUE(manager->CancelBatch(*batch));
  ASSERT_TRUE(Eventually([&] { return Batch(*batch)[0].Status != State::Running; }, 30s));
  auto took = Clock::now() - start;
  EXPECT_EQ(Batch(*batch)[0].Status, State::Cancelled);
  // 2 s and the machine's load; the old code waited for ever.
  EXPECT_LT(took, 6s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  Release();
  if (Connected()) {
    auto l = manager->ListRemote(Remote(Share()));
    EXPECT_TRUE(l) << l.error().Message();
  } else {
    EXPECT_TRUE(Eventually([&] { return log->Count("sftp connection interrupted profile p1") == 1; }));
  }
}

// A big folder read through a slow link is not a stall: every READDIR
// answers in time though the whole folder takes longer than the limit.
TEST_F(FilesStallTest, ABigFolderOnASlowLinkDownloads) {
  StartShim("--delay READDIR:500 --no-reply-while");
  manager->sftpOptions.stallLimit = 1500ms;
  MkdirShared("big");
  // sftp-server answers READDIR with at most 100 names.
  for (int i = 0; i < 400; ++i) WriteShared("big/f" + std::to_string(i), "x");
  MustConnect();
  manager->transferQueue().stallLimit = 1500ms;
  const fs::path dest = Local("dest");
  auto batch = manager->Download({Remote(Share() / "big")}, dest.string());
  ASSERT_TRUE(batch) << batch.error().Message();
  auto t = WaitEnded(*batch)[0];
  EXPECT_EQ(t.Status, State::Completed) << t.Message;
  EXPECT_EQ(Tree(dest).size(), 401u);
  auto l = manager->ListRemote(Remote(Share() / "big"));
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->Entries.size(), 400u);
}

}  // namespace
}  // namespace filestest
