// Links inside the destination tree, below its first level: a link to a
// folder outside, in place before the copy or put there while the walk
// runs, must never carry a folder or a file out of the destination. The
// shim holds the walk (downloads: each OPENDIR) or both workers (uploads:
// each OPEN) so that the link appears at a known point.
#include <filesystem>

#include "shim_control.h"
#include "support/files.h"
#include "transfer_fixture.h"

namespace filestest {
namespace {

namespace fs = std::filesystem;

using TreeList = std::vector<std::pair<std::string, std::string>>;

class DestinationLinks : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    StartServer(ShimControl::Command("--count " + Remote(shim.Flag("count")) + " --hold OPENDIR:" +
                                     Remote(shim.Flag("opendir")) + " --hold OPEN:" + Remote(shim.Flag("open"))));
    MustConnect();
  }

  // A folder outside every destination, holding the folder z a link leads to.
  fs::path Outside(const fs::path& at) {
    fs::create_directories(at / "z");
    return at;
  }

  ShimControl shim;
};

// The server's x/y/z/f.txt downloaded into dest, where dest/x/y leads to a
// folder outside that holds z.
TEST_F(DestinationLinks, DownloadWritesNothingThroughALinkBelowTheDestination) {
  // The link is in the local destination, and Wine shows the program its
  // target, never a link.
  SKIP_WITHOUT_POSIX_FILES();
  MkdirShared("src/x/y/z");
  WriteShared("src/x/y/z/f.txt", "data");
  for (bool duringWalk : {false, true}) {
    SCOPED_TRACE(duringWalk ? "link made while the walk runs" : "link there before");
    const fs::path sandbox = Local("sandbox");
    const fs::path outside = Outside(sandbox / "outside");
    const fs::path dest = sandbox / "dest";
    fs::create_directories(dest);
    if (!duringWalk) {
      fs::create_directories(dest / "x");
      support::MakeSymlink(outside, dest / "x" / "y");
    } else {
      shim.Raise("opendir");
    }
    auto batch = manager->Download({Remote(Share() / "src" / "x")}, dest.string());
    ASSERT_TRUE(batch) << batch.error().Message();
    if (duringWalk) {
      // The walk waits to read x while its folder is made here.
      ASSERT_TRUE(Eventually([&] { return fs::is_directory(dest / "x"); }));
      support::MakeSymlink(outside, dest / "x" / "y");
      shim.Lower("opendir");
    }
    auto t = WaitEnded(*batch)[0];
    EXPECT_EQ(t.Message, "3 skipped");
    EXPECT_EQ(Tree(outside), (TreeList{{"z", "<dir>"}}));
    EXPECT_EQ(support::Entries(dest / "x"), std::vector<std::string>{"y"});
    EXPECT_TRUE(fs::is_symlink(dest / "x" / "y"));
  }
}

// The local x/{a1.txt, a2.txt, y/z/f.txt} uploaded into the server's up,
// where up/x/y leads to a folder outside that holds z.
TEST_F(DestinationLinks, UploadWritesNothingThroughALinkBelowTheDestination) {
  // Two workers, so that both wait in an OPEN while the folders wait behind
  // them.
  manager->transferQueue().workers = 2;
  const fs::path src = Local("src");
  fs::create_directories(src / "x" / "y" / "z");
  support::WriteFile(src / "x" / "a1.txt", "a1");
  support::WriteFile(src / "x" / "a2.txt", "a2");
  support::WriteFile(src / "x" / "y" / "z" / "f.txt", "data");
  int round = 0;
  for (bool duringWalk : {false, true}) {
    SCOPED_TRACE(duringWalk ? "link made while the walk runs" : "link there before");
    const std::string top = "case" + std::to_string(round++);
    MkdirShared(top + "/outside/z");
    MkdirShared(top + "/up");
    const fs::path outside = Share() / top / "outside";
    const fs::path up = Share() / top / "up";
    if (!duringWalk) {
      MkdirShared(top + "/up/x");
      support::MakeSymlink(outside, up / "x" / "y");
    } else {
      shim.Raise("open");
    }
    const int opensBefore = shim.Count("count", "OPEN");
    auto batch = manager->Upload({(src / "x").string()}, Remote(up));
    ASSERT_TRUE(batch) << batch.error().Message();
    if (duringWalk) {
      // Both workers wait in the OPEN of a1.txt and a2.txt; the folders
      // below wait in the item queue while the link appears.
      ASSERT_TRUE(Eventually([&] { return shim.Count("count", "OPEN") == opensBefore + 2; }));
      support::MakeSymlink(outside, up / "x" / "y");
      shim.Lower("open");
    }
    auto t = WaitEnded(*batch)[0];
    EXPECT_EQ(t.Message, "2 completed, 3 skipped");
    EXPECT_EQ(Tree(outside), (TreeList{{"z", "<dir>"}}));
    EXPECT_EQ(support::Entries(up / "x"), (std::vector<std::string>{"a1.txt", "a2.txt", "y"}));
    EXPECT_EQ(Slurp(up / "x" / "a1.txt"), "a1");
    EXPECT_TRUE(support::IsLink(up / "x" / "y"));
  }
}

}  // namespace
}  // namespace filestest
