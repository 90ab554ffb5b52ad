// The tree walk against real peers and hostile ones: a local tree with links
// and a loop uploaded to sshd and downloaded back byte for byte; the
// scripted tree server's hostile names, endless depth, a folder that lists
// its own ancestor, files that grow or shrink while read, a file without a
// size and a server that stops answering. Nothing may be written outside the chosen folder and no
// temporary file may stay.
#include <filesystem>

#include "support/files.h"
#include "transfer_fixture.h"

namespace filestest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(TransferTest, TreeWithLinksAndALoopGoesUpAndComesBack) {
  // The local tree's links are the point: Wine would show the program
  // their targets, the loop included.
  SKIP_WITHOUT_POSIX_FILES();
  StartServer();
  MustConnect();
  const fs::path src = Local("photos");
  fs::create_directories(src / "2024" / "deep" / "er");
  support::WriteFile(src / "a.jpg", std::string(70000, 'a'));
  support::WriteFile(src / "2024" / "b.jpg", std::string(300000, 'b'));
  support::WriteFile(src / "2024" / "deep" / "er" / "c.txt", "c");
  support::WriteFile(src / "2024" / ".zevrin-89abcdef01234567.partial", "a copy in progress elsewhere");
  fs::create_directories(src / "empty");
  fs::create_symlink(src / "a.jpg", src / "link-to-file");
  fs::create_symlink(src, src / "2024" / "loop");  // would walk for ever if followed
  fs::create_symlink("/etc", src / "escape");

  MkdirShared("dest");
  auto up = manager->Upload({src.string()}, Remote(Share() / "dest"));
  ASSERT_TRUE(up);
  auto t = WaitEnded(*up)[0];
  EXPECT_EQ(t.Status, State::Completed);
  EXPECT_EQ(t.Message, "3 completed, 3 skipped");
  EXPECT_EQ(t.TotalBytes, 370001);
  EXPECT_EQ(t.BytesDone, 370001);
  std::vector<std::pair<std::string, std::string>> want = {
      {"photos", "<dir>"},
      {"photos/2024", "<dir>"},
      {"photos/2024/b.jpg", std::string(300000, 'b')},
      {"photos/2024/deep", "<dir>"},
      {"photos/2024/deep/er", "<dir>"},
      {"photos/2024/deep/er/c.txt", "c"},
      {"photos/a.jpg", std::string(70000, 'a')},
      {"photos/empty", "<dir>"},
  };
  EXPECT_EQ(Tree(Share() / "dest"), want);

  // Back down, with a link loop on the server's side as well.
  support::MakeSymlink(Share() / "dest" / "photos", Share() / "dest" / "photos" / "2024" / "again");
  const fs::path back = Local("back");
  auto down = manager->Download({Remote(Share() / "dest" / "photos")}, back.string());
  ASSERT_TRUE(down);
  t = WaitEnded(*down)[0];
  EXPECT_EQ(t.Status, State::Completed);
  EXPECT_EQ(t.Message, "3 completed, 1 skipped");
  EXPECT_EQ(Tree(back), want);
  EXPECT_TRUE(Leftovers(Share()).empty());
}

// A FIFO and a socket, made at dir/"fifo" and dir/"sock" and removed from
// the Linux side when the object goes: Wine opens what it deletes, and
// opening a FIFO waits for a writer that never comes.
class SpecialFiles {
 public:
  explicit SpecialFiles(const fs::path& dir) : dir_(dir) {
    support::MakeFifo(dir / "fifo");
    support::MakeSocketFile(dir / "sock");
  }
  ~SpecialFiles() {
    support::RunCommand({"rm", "-f", (dir_ / "fifo").string()});
    support::RunCommand({"rm", "-f", (dir_ / "sock").string()});
  }
  SpecialFiles(const SpecialFiles&) = delete;
  SpecialFiles& operator=(const SpecialFiles&) = delete;

 private:
  fs::path dir_;
};

// Opening a FIFO blocks until a writer comes: on the server that wedges the
// whole session (every later request waits behind the open while keepalives
// still pass). Only regular files are copied; the rest are skipped.
TEST_F(TransferTest, FifosAndSocketsAreSkippedOnBothSides) {
  StartServer();
  MustConnect();
  // A wedged session shows as this text within seconds instead of a
  // transfer that never ends.
  manager->transferQueue().stallLimit = 5s;
  const std::vector<std::pair<std::string, std::string>> want = {
      {"box", "<dir>"}, {"box/a.txt", "a"}, {"box/sub", "<dir>"}, {"box/sub/b.txt", "b"}};

  MkdirShared("remote/box/sub");
  WriteShared("remote/box/a.txt", "a");
  WriteShared("remote/box/sub/b.txt", "b");
  SpecialFiles top(Share() / "remote" / "box");
  SpecialFiles below(Share() / "remote" / "box" / "sub");
  const fs::path back = Local("back");
  auto down = manager->Download({Remote(Share() / "remote" / "box")}, back.string());
  ASSERT_TRUE(down);
  auto t = WaitEnded(*down)[0];
  EXPECT_EQ(t.Status, State::Completed);
  EXPECT_EQ(t.Message, "2 completed, 4 skipped");
  EXPECT_EQ(Tree(back), want);

  // Wine shows the program no FIFOs or sockets: the local side is Linux's.
  if (support::PosixFiles()) {
    const fs::path src = Local("src");
    fs::create_directories(src / "box" / "sub");
    support::WriteFile(src / "box" / "a.txt", "a");
    support::WriteFile(src / "box" / "sub" / "b.txt", "b");
    SpecialFiles local(src / "box");
    MkdirShared("up");
    auto up = manager->Upload({(src / "box").string()}, Remote(Share() / "up"));
    ASSERT_TRUE(up);
    t = WaitEnded(*up)[0];
    EXPECT_EQ(t.Status, State::Completed);
    EXPECT_EQ(t.Message, "2 completed, 2 skipped");
    EXPECT_EQ(Tree(Share() / "up"), want);
  }

  // A special file selected on its own is skipped as well, with its text.
  auto one = manager->Download({Remote(Share() / "remote" / "box" / "fifo")}, back.string());
  ASSERT_TRUE(one);
  t = WaitEnded(*one)[0];
  EXPECT_EQ(t.Status, State::Skipped);
  EXPECT_EQ(t.Message, "Not a regular file: skipped.");
}

// Items of the scripted server: what each scenario must end with. The
// destination sits in a folder of its own so that anything written beside
// it shows.
struct HostileCase {
  const char* scenario;
  State status;
  const char* message;
  std::vector<std::pair<std::string, std::string>> tree;  // under the destination; {}: not compared
  std::int64_t bytes = -1;  // total and done bytes at the end; -1: not compared
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.scenario; }

std::string FakeBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

std::vector<std::pair<std::string, std::string>> DeepTree(int levels) {
  std::vector<std::pair<std::string, std::string>> out{{"tree", "<dir>"}};
  std::string rel = "tree";
  for (int i = 0; i < levels; ++i) {
    rel += "/d";
    out.emplace_back(rel, "<dir>");
  }
  std::sort(out.begin(), out.end());
  return out;
}

class HostileTree : public TransferTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileTree, EveryBadItemIsCountedAndNothingLeavesTheDestination) {
  const HostileCase& c = GetParam();
  StartServer(FakeTree(c.scenario));
  MustConnect();
  manager->transferQueue().stallLimit = 3s;
  const fs::path sandbox = Local("sandbox");
  const fs::path dest = sandbox / "dest";
  fs::create_directories(dest);
  auto batch = manager->Download({"/tree"}, dest.string());
  ASSERT_TRUE(batch) << batch.error().Message();
  auto t = WaitEnded(*batch)[0];
  EXPECT_EQ(t.Status, c.status);
  EXPECT_EQ(t.Message, c.message);
  EXPECT_EQ(support::Entries(sandbox), std::vector<std::string>{"dest"});
  if (!c.tree.empty()) {
    EXPECT_EQ(Tree(dest), c.tree);
  }
  if (c.bytes >= 0) {
    EXPECT_EQ(t.TotalBytes, c.bytes);
    EXPECT_EQ(t.BytesDone, c.bytes);
    EXPECT_EQ(t.Percent, 100);
  }
  EXPECT_TRUE(Leftovers(sandbox).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, HostileTree,
    ::testing::Values(
        // "..", "." and the temporary name are passed over, and the
        // 10,000-byte name never leaves the listing; seven names can't exist
        // here and fail; the plain file arrives.
        HostileCase{"names", State::Failed, "the file name is not allowed 1 completed, 7 failed",
                    {{"tree", "<dir>"}, {"tree/plain.txt", FakeBytes(100)}}},
        // Folders down to depth 128 are made; the one below fails, once.
        HostileCase{"deep", State::Failed, "directory is too deep 1 failed", DeepTree(128)},
        // "up" claims to be a folder listing its ancestor again: the depth
        // limit ends it, every file on the way is copied.
        HostileCase{"loop", State::Failed, "directory is too deep 64 completed, 2 failed", {}},
        // A file read on past the size it had (a live log) arrives whole, and
        // the total grows with it; so does one whose size the server never
        // sent. One that ends before its size fails.
        HostileCase{"grows", State::Completed, "", {{"tree", "<dir>"}, {"tree/f", FakeBytes(5000)}}, 5000},
        HostileCase{"nosize", State::Completed, "", {{"tree", "<dir>"}, {"tree/f", FakeBytes(5000)}}, 5000},
        HostileCase{"shrinks", State::Failed, "the file shrank during the copy 1 failed", {{"tree", "<dir>"}}},
        HostileCase{"silent", State::Failed, "the server stopped answering 1 failed", {{"tree", "<dir>"}}}),
    [](const auto& p) { return std::string(p.param.scenario); });

}  // namespace
}  // namespace filestest
