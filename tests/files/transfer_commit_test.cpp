// Replacing files on a server without posix-rename, where the old file goes
// aside before the new one takes its name: batches that replace many small
// files are cancelled while their renames are under way, at a different
// point in each round. Whatever the moment, every destination file holds
// its old or its new content and nothing else is left in the folder (no
// temporary file, no old file under another name). And the commit's own
// cases, the old file put back among them.
#include <filesystem>

#include "files/errors.h"
#include "files/transfer/safe_copy.h"
#include "support/files.h"
#include "transfer_fixture.h"

namespace filestest {
namespace {

namespace fs = std::filesystem;
using files::transfer::Replace;

constexpr int kFiles = 12;

std::string FileName(int i) { return "f" + std::to_string(10 + i) + ".txt"; }

class ReplaceWithoutPosixRename : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    counts = Control() / "counts";
    // Each RENAME reaches the server late, so a cancel lands between the
    // renames of a commit rather than after them.
    StartServer(Shim("--no-extensions --delay RENAME:150 --count " + Remote(counts)));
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
    auto batch = manager->Upload({src.string()}, Remote(Share() / "up"));
    ASSERT_TRUE(batch) << batch.error().Message();
    ASSERT_TRUE(manager->Resolve(WaitQuestion(*batch).ID, "replace_all"));
    ASSERT_TRUE(WaitUntil([&](const auto& all) {
      bool ended = true;
      for (const auto& t : all) ended = ended && (t.BatchID != *batch || t.Status != State::Running);
      return ended || CountOf(counts, "RENAME") >= before + renames;
    }));
    ASSERT_TRUE(manager->CancelBatch(*batch));
    auto ended = WaitEnded(*batch);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended[0].Status, State::Failed) << ended[0].Message;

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

// The commit alone, case by case, on the same server: the old file goes
// aside and comes back when the new one can't take its name; nothing but
// the destination's own name is left in the folder either way.
TEST_F(ReplaceWithoutPosixRename, TheCommitPutsTheOldFileBackWhenTheNewOneCantComeIn) {
  auto lease = manager->acquire();
  ASSERT_TRUE(lease);
  sftp::Client& client = *(*lease)->sftp;
  ASSERT_FALSE(client.HasExtension("posix-rename@openssh.com"));
  struct Case {
    const char* what;
    const char* old;  // nullptr: nothing there
    bool temporary;   // the temporary file exists
    Replace replace;
    const char* explained;
    const char* after;  // content at the destination; nullptr: nothing
  } cases[] = {
      {"new name", nullptr, true, Replace::Refused, "", "new"},
      {"replaced", "old", true, Replace::Allowed, "", "new"},
      {"replace refused", "old", true, Replace::Refused, "A file with that name already exists.", "old"},
      {"temporary file gone", "old", false, Replace::Allowed, "File not found.", "old"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string sub = "c" + std::to_string(n++);
    MkdirShared(sub);
    if (c.old) WriteShared(sub + "/report.txt", c.old);
    if (c.temporary) WriteShared(sub + "/.zevrin-0011223344556677.partial", "new");
    auto s = files::transfer::commitRemote(client, Remote(Share() / sub / ".zevrin-0011223344556677.partial"),
                                           Remote(Share() / sub / "report.txt"), c.replace);
    EXPECT_EQ(files::explain(s), c.explained) << c.what;
    EXPECT_EQ(support::Entries(Share() / sub),
              c.after ? std::vector<std::string>{"report.txt"} : std::vector<std::string>{})
        << c.what;
    if (c.after) {
      EXPECT_EQ(Slurp(Share() / sub / "report.txt"), c.after) << c.what;
    }
  }
}

}  // namespace
}  // namespace filestest
