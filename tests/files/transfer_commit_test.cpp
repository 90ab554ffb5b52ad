// Replacing files on a server without posix-rename, where the old file goes
// aside before the new one takes its name: batches that replace many small
// files are cancelled while their renames are under way, at a different
// point in each round. Whatever the moment, every destination file holds
// its old or its new content and nothing else is left in the folder (no
// temporary file, no old file under another name).
#include <filesystem>

#include "support/files.h"
#include "transfer_fixture.h"

namespace filestest {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 12;

std::string FileName(int i) { return "f" + std::to_string(10 + i) + ".txt"; }

class ReplaceWithoutPosixRename : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    counts = Control() / "counts";
    // Each RENAME reaches the server late, so a cancel lands between the
    // renames of a commit rather than after them.
    StartServer(Shim("--no-extensions --delay RENAME:150 --count " + counts.string()));
    MustConnect();
  }
  fs::path counts;
};

TEST_F(ReplaceWithoutPosixRename, CancelDuringTheRenamesLosesNoFile) {
  const fs::path src = Local("batch");
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    support::WriteFile(src / FileName(i), "new " + std::to_string(i));
    names.push_back(FileName(i));
  }
  MkdirShared("up");
  MkdirShared("up/batch");
  const fs::path dest = Share() / "up" / "batch";
  // The round's cancel comes once this many more RENAMEs have reached the
  // server: in the first rename of a commit, in the second, between
  // commits, and so on.
  for (int renames : {1, 2, 3, 4, 5, 7, 9}) {
    SCOPED_TRACE("cancelled after " + std::to_string(renames) + " renames");
    for (int i = 0; i < kFiles; ++i) WriteShared("up/batch/" + FileName(i), "old " + std::to_string(i));
    const int before = CountOf(counts, "RENAME");
    auto batch = manager->Upload({src.string()}, (Share() / "up").string());
    ASSERT_TRUE(batch) << batch.error().Message();
    ASSERT_TRUE(manager->Resolve(WaitQuestion(*batch).ID, "replace_all"));
    ASSERT_TRUE(WaitUntil([&](const auto& all) {
      bool ended = true;
      for (const auto& t : all) ended = ended && (t.BatchID != *batch || t.Status != "running");
      return ended || CountOf(counts, "RENAME") >= before + renames;
    }));
    ASSERT_TRUE(manager->CancelBatch(*batch));
    auto ended = WaitEnded(*batch);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended[0].Status, "failed") << ended[0].Message;

    EXPECT_EQ(support::Entries(dest), names);
    int replaced = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string content = Slurp(dest / FileName(i));
      EXPECT_TRUE(content == "old " + std::to_string(i) || content == "new " + std::to_string(i))
          << FileName(i) << ": " << content;
      replaced += content == "new " + std::to_string(i) ? 1 : 0;
    }
    // A commit that had begun ran to its end and counts as completed.
    EXPECT_EQ(ended[0].Completed, replaced);
  }
  EXPECT_TRUE(Leftovers(Share()).empty());
}

}  // namespace
}  // namespace filestest
