// The source side of a copy through a real sshd with the sftp shim in front
// of OpenSSH's sftp-server: a local file that grows while it uploads (a live
// log) arrives whole with the total grown to match, and a downloaded file's
// handle is closed on the server as soon as its copy ends, not with
// whatever request comes next (Windows servers lock an open file).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/files.h"
#include "transfer_fixture.h"

namespace filestest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Filler(std::size_t size, char c) { return std::string(size, c); }

TEST_F(TransferTest, AFileThatGrowsWhileItUploadsArrivesWhole) {
  const fs::path hold = Control() / "hold-writes";
  // While the flag is there the server sees no WRITE, so the upload stops
  // once its writes in flight (8 MiB at most) are out, far from the end.
  StartServer(Shim("--hold WRITE:" + hold.string()));
  MustConnect();
  const fs::path src = Local("src");
  const std::string first = Filler(16 << 20, 'a'), more = Filler(1 << 20, 'b');
  support::WriteFile(src / "live.log", first);
  support::WriteFile(hold, "");
  MkdirShared("up");
  auto batch = manager->Upload({(src / "live.log").string()}, Remote(Share() / "up"));
  ASSERT_TRUE(batch);
  ASSERT_TRUE(WaitUntil([&](const auto& all) { return !all.empty() && all[0].BytesDone > 0; }));
  {
    std::ofstream out(src / "live.log", std::ios::binary | std::ios::app);
    out << more;
  }
  fs::remove(hold);
  auto t = WaitEnded(*batch)[0];
  EXPECT_EQ(t.Status, State::Completed) << t.Message;
  EXPECT_EQ(t.TotalBytes, static_cast<std::int64_t>(first.size() + more.size()));
  EXPECT_EQ(t.BytesDone, t.TotalBytes);
  EXPECT_TRUE(Slurp(Share() / "up" / "live.log") == first + more) << "the file did not arrive whole";
  EXPECT_TRUE(Leftovers(Share()).empty());
}

TEST_F(TransferTest, ADownloadClosesItsFileOnTheServerAtOnce) {
  const fs::path counts = Control() / "counts";
  StartServer(Shim("--count " + Remote(counts)));
  MustConnect();
  WriteShared("report.txt", Filler(300000, 'r'));
  WriteShared("empty.txt", "");
  const fs::path back = Local("back");
  auto batch = manager->Download({Remote(Share() / "report.txt"), Remote(Share() / "empty.txt")},
                                 back.string());
  ASSERT_TRUE(batch);
  for (const auto& t : WaitEnded(*batch)) EXPECT_EQ(t.Status, State::Completed) << t.Message;
  EXPECT_EQ(Slurp(back / "report.txt"), Filler(300000, 'r'));
  // Nothing follows the downloads on this session, so a CLOSE left for the
  // next request would never come: the bound fails the test then.
  EXPECT_EQ(CountOf(counts, "OPEN"), 2);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (CountOf(counts, "CLOSE") < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(CountOf(counts, "CLOSE"), 2) << "a downloaded file is still open on the server";
}

}  // namespace
}  // namespace filestest
