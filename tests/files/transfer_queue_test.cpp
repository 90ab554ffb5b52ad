// The transfer queue and conflict decisions: the percent and count rules as
// tables, request checks, the two job places (five uploads, two running),
// one question at a time per batch answered each way, cancel and clear.
#include <chrono>
#include <filesystem>

#include "files/transfer/queue.h"
#include "shim_control.h"
#include "support/files.h"
#include "transfer_fixture.h"

namespace filestest {
namespace {

namespace fs = std::filesystem;

TEST(TransferRules, Percent) {
  struct Case {
    State status;
    std::int64_t total, excluded, done;
    int want;
  } cases[] = {
      {State::Running, 1000, 200, 400, 50},    {State::Running, 1000, 200, 800, 99},
      {State::Completed, 1000, 200, 800, 100}, {State::Queued, 0, 0, 0, 0},
      {State::Running, 100, 100, 50, 0},       {State::Running, 100, 0, 0, 0},
      {State::Failed, 1000, 0, 999, 99},       {State::Failed, 1000, 0, 2000, 100},
      {State::Skipped, 0, 0, 0, 100},          {State::Cancelled, 1000, 0, 1000, 100},
      {State::Running, 1000, 1200, 10, 0},     {State::Running, 3, 0, 1, 33},
      {State::Running, INT64_MAX, 0, INT64_MAX / 2, 50},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files::transfer::percentOf(c.status, c.total, c.excluded, c.done), c.want)
        << files::transfer::StateText(c.status) << " " << c.total << " " << c.excluded << " " << c.done;
  }
}

TEST(TransferRules, CountsAndIds) {
  EXPECT_EQ(files::transfer::countText(0, 0, 0, 0), "");
  EXPECT_EQ(files::transfer::countText(11, 0, 1, 0), "11 completed, 1 failed");
  EXPECT_EQ(files::transfer::countText(3, 2, 0, 9), "3 completed, 2 skipped, 9 cancelled");
  EXPECT_EQ(files::transfer::countText(0, 4, 0, 0), "4 skipped");
  const std::string a = files::transfer::newID(), b = files::transfer::newID();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(files::transfer::ToJSON(std::vector<files::transfer::Transfer>{}).dump(), "[]");
}

TEST_F(TransferTest, RequestChecksQueueNothingUnlessEverySourcePasses) {
  EXPECT_EQ(manager->Upload({"/tmp"}, "/").error().Message(), "open a server connection first");
  StartServer();
  MustConnect();
  const fs::path src = Local("src");
  support::WriteFile(src / "a", "a");
  support::WriteFile(src / "c", "c");
  WriteShared("file.txt", "x");
  struct Case {
    std::vector<std::string> sources;
    std::string destination;
    bool upload;
    std::string want;
  } cases[] = {
      {{}, Remote(Share()), true, "select a file or folder to upload"},
      {{}, src.string(), false, "select a file or folder to download"},
      {std::vector<std::string>(5001, (src / "a").string()), Remote(Share()), true, "too many items were selected"},
      {std::vector<std::string>(5001, "/x"), src.string(), false, "too many items were selected"},
      {{(src / "a").string(), (src / "b").string(), (src / "c").string()}, Remote(Share()), true, "File not found."},
      {{"relative/a"}, Remote(Share()), true, "the local path is invalid"},
      {{"drives://"}, Remote(Share()), true, "the local path is invalid"},
      {{(src / "a").string()}, Remote(Share() / "file.txt"), true, "the remote destination is not a folder"},
      {{(src / "a").string()}, Remote(Share() / "missing"), true, "File not found."},
      {{Remote(Share() / "file.txt")}, "", false, "the local destination is invalid"},
      {{Remote(Share() / "file.txt")}, (src / "a").string(), false, "the local destination is not a folder"},
  };
  for (const auto& c : cases) {
    auto r = c.upload ? manager->Upload(c.sources, c.destination) : manager->Download(c.sources, c.destination);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_TRUE(manager->Transfers().empty());
  EXPECT_EQ(manager->Cancel("0123456789abcdef").error().Message(), "transfer not found");
  EXPECT_EQ(manager->CancelBatch("0123456789abcdef").error().Message(), "transfer not found");
  EXPECT_EQ(manager->Resolve("x", "Replace").error().Message(), "choose skip, replace, or replace all");
  EXPECT_EQ(manager->Resolve("x", "skip").error().Message(), "no file conflict is waiting for a choice");

  // 5000 items are accepted (and all cancelled again).
  auto many = manager->Upload(std::vector<std::string>(5000, (src / "a").string()), Remote(Share()));
  ASSERT_TRUE(many) << many.error().Message();
  EXPECT_EQ(manager->Transfers().size(), 5000u);
  ASSERT_TRUE(manager->CancelBatch(*many));
  WaitEnded(*many);
}

// A download request answers with its batch id at once, without a round
// trip per selected item (thousands of them on a slow link took minutes):
// the items are looked up by their walks, here while every LSTAT is held,
// and a missing one fails as its own transfer with the usual text.
TEST_F(TransferTest, DownloadAnswersBeforeItsItemsAreLookedUp) {
  ShimControl shim;
  StartServer(ShimControl::Command("--hold LSTAT:" + Remote(shim.Flag("lstat"))));
  MustConnect();
  // A request that looked its items up itself would wait here for the held
  // LSTAT; the bound makes that a failed request, not a hung test.
  manager->transferQueue().stallLimit = std::chrono::seconds(5);
  constexpr int kFiles = 200;
  std::vector<std::string> sources;
  MkdirShared("many");
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    WriteShared("many/" + name, name);
    sources.push_back(Remote(Share() / "many" / name));
  }
  sources.push_back(Remote(Share() / "many" / "gone"));
  const fs::path back = Local("back");

  shim.Raise("lstat");
  auto batch = manager->Download(sources, back.string());
  ASSERT_TRUE(batch) << batch.error().Message();
  auto queued = Batch(*batch);
  ASSERT_EQ(queued.size(), sources.size());
  for (const auto& t : queued) EXPECT_TRUE(t.Status == State::Queued || t.Status == State::Running) << t.Name;
  EXPECT_TRUE(support::Entries(back).empty());
  shim.Lower("lstat");

  auto ended = WaitEnded(*batch);
  ASSERT_EQ(ended.size(), sources.size());
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(ended[i].Status, State::Completed) << ended[i].Name << ": " << ended[i].Message;
    EXPECT_EQ(Slurp(back / ended[i].Name), ended[i].Name);
  }
  EXPECT_EQ(ended.back().Name, "gone");
  EXPECT_EQ(ended.back().Status, State::Failed);
  EXPECT_EQ(ended.back().Message, "File not found. 1 failed");
}

// Five single-file uploads in one batch, each meeting an existing file: two
// run (one asking, one waiting for the batch's turn), three wait in the
// queue; each answer lets the next question through, one at a time.
TEST_F(TransferTest, FiveUploadsRunTwoAtATimeAndAskOneQuestionAtATime) {
  StartServer();
  MustConnect();
  const fs::path src = Local("src");
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "f" + std::to_string(i);
    support::WriteFile(src / name, "new " + name);
    WriteShared(name, "old " + name);
    paths.push_back((src / name).string());
  }
  auto batch = manager->Upload(paths, Remote(Share()));
  ASSERT_TRUE(batch);
  const char* answers[] = {"replace", "skip", "replace", "skip", "replace"};
  for (int round = 0; round < 5; ++round) {
    const char* answer = answers[round];
    files::transfer::Transfer q = WaitQuestion(*batch);
    if (round == 0) {
      EXPECT_TRUE(WaitUntil([&](const auto&) {
        int n = 0;
        for (const auto& t : Batch(*batch)) n += t.Status == State::Running;
        return n == 2;
      }));
    }
    auto all = Batch(*batch);
    int running = 0, queued = 0, asking = 0;
    for (const auto& t : all) {
      running += t.Status == State::Running;
      queued += t.Status == State::Queued;
      asking += !t.ConflictPath.empty();
    }
    EXPECT_LE(running, 2);
    EXPECT_EQ(asking, 1);
    if (round == 0) {
      EXPECT_EQ(running, 2);
      EXPECT_EQ(queued, 3);
    }
    ASSERT_TRUE(manager->Resolve(q.ID, answer));
    EXPECT_EQ(manager->Resolve(q.ID, answer).error().Message(), "no file conflict is waiting for a choice");
  }
  auto ended = WaitEnded(*batch);
  int completed = 0, skipped = 0;
  for (const auto& t : ended) {
    if (t.Status == State::Completed) {
      ++completed;
      EXPECT_EQ(Slurp(Share() / t.Name), "new " + t.Name);
      EXPECT_EQ(t.Message, "");
    } else {
      ++skipped;
      EXPECT_EQ(t.Status, State::Skipped);
      EXPECT_EQ(t.Message, "Skipped because the file already exists.");
      EXPECT_EQ(t.Percent, 100);
      EXPECT_EQ(Slurp(Share() / t.Name), "old " + t.Name);
    }
  }
  EXPECT_EQ(completed, 3);
  EXPECT_EQ(skipped, 2);
  EXPECT_TRUE(Leftovers(Share()).empty());
}

// A folder of three existing files: "replace_all" answers the rest without
// a question; a new batch asks again; "cancel" ends only its transfer.
TEST_F(TransferTest, ReplaceAllCoversTheBatchAndCancelEndsTheTransfer) {
  StartServer();
  MustConnect();
  const fs::path src = Local("docs");
  MkdirShared("docs");
  for (const char* n : {"a", "b", "c"}) {
    support::WriteFile(src / n, std::string("new ") + n);
    WriteShared(std::string("docs/") + n, std::string("old ") + n);
  }
  auto batch = manager->Upload({src.string()}, Remote(Share()));
  ASSERT_TRUE(batch);
  ASSERT_TRUE(manager->Resolve(WaitQuestion(*batch).ID, "replace_all"));
  auto ended = WaitEnded(*batch);
  EXPECT_EQ(ended[0].Status, State::Completed);
  EXPECT_EQ(ended[0].Message, "");
  EXPECT_EQ(ended[0].Completed, 3);
  for (const char* n : {"a", "b", "c"}) EXPECT_EQ(Slurp(Share() / "docs" / n), std::string("new ") + n);

  // Skipping all four in a folder: "completed" (the folder counts).
  for (const char* n : {"a", "b", "c"}) support::WriteFile(src / n, "newer");
  auto again = manager->Upload({src.string()}, Remote(Share()));
  ASSERT_TRUE(again);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager->Resolve(WaitQuestion(*again).ID, "skip"));
  ended = WaitEnded(*again);
  EXPECT_EQ(ended[0].Status, State::Completed);
  EXPECT_EQ(ended[0].Message, "3 skipped");

  // Cancel at the question: this transfer ends, the other one of the batch
  // goes on and asks in its turn.
  const fs::path two = Local("two");
  support::WriteFile(two / "a", "x");
  support::WriteFile(two / "b", "y");
  WriteShared("a", "old");
  WriteShared("b", "old");
  auto third = manager->Upload({(two / "a").string(), (two / "b").string()}, Remote(Share()));
  ASSERT_TRUE(third);
  files::transfer::Transfer first = WaitQuestion(*third);
  ASSERT_TRUE(manager->Resolve(first.ID, "cancel"));
  files::transfer::Transfer second = WaitQuestion(*third);
  EXPECT_NE(second.ID, first.ID);
  ASSERT_TRUE(manager->Resolve(second.ID, "replace"));
  for (const auto& t : WaitEnded(*third)) {
    if (t.ID == first.ID) {
      EXPECT_EQ(t.Status, State::Cancelled);
      EXPECT_EQ(t.Message, "Transfer cancelled. 1 cancelled");
      EXPECT_EQ(Slurp(Share() / t.Name), "old");
    } else {
      EXPECT_EQ(t.Status, State::Completed);
    }
  }

  // Clearing keeps only what has not ended; a cleared id is gone.
  manager->ClearFinished();
  EXPECT_TRUE(manager->Transfers().empty());
  EXPECT_EQ(manager->Cancel(first.ID).error().Message(), "transfer not found");
}

// Transfers waiting for a job place end "cancelled" without running;
// ClearFinished keeps the running and queued ones in order.
TEST_F(TransferTest, CancelWhileQueuedAndClearWhileRunning) {
  StartServer();
  MustConnect();
  const fs::path src = Local("src");
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "q" + std::to_string(i);
    support::WriteFile(src / name, "new");
    WriteShared(name, "old");
    paths.push_back((src / name).string());
  }
  // A finished transfer first, to be cleared.
  support::WriteFile(src / "done", "d");
  auto done = manager->Upload({(src / "done").string()}, Remote(Share()));
  ASSERT_TRUE(done);
  WaitEnded(*done);

  auto batch = manager->Upload(paths, Remote(Share()));
  ASSERT_TRUE(batch);
  WaitQuestion(*batch);
  auto all = Batch(*batch);
  ASSERT_EQ(all.size(), 4u);
  ASSERT_EQ(all[3].Status, State::Queued);
  ASSERT_TRUE(manager->Cancel(all[3].ID));
  auto now = Batch(*batch);
  EXPECT_EQ(now[3].Status, State::Cancelled);
  EXPECT_EQ(now[3].Message, "Transfer cancelled.");

  manager->ClearFinished();
  auto left = manager->Transfers();
  ASSERT_EQ(left.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(left[i].ID, all[i].ID);
  ASSERT_TRUE(manager->CancelBatch(*batch));
  for (const auto& t : WaitEnded(*batch)) {
    EXPECT_EQ(t.Status, State::Cancelled);
    EXPECT_EQ(Slurp(Share() / t.Name), "old");
  }
  EXPECT_TRUE(Leftovers(Share()).empty());
}

// Cancelling a batch while one transfer asks and the other waits its turn:
// from the moment CancelBatch returns no list shows a question, even when
// the waiting one gets its turn just as it is cancelled. Repeated, since
// that moment is short.
TEST_F(TransferTest, ACancelledBatchAsksNothingAfterTheCancel) {
  StartServer();
  MustConnect();
  const fs::path src = Local("src");
  for (const char* n : {"a", "b"}) {
    support::WriteFile(src / n, "new");
    WriteShared(n, "old");
  }
  for (int round = 0; round < 40; ++round) {
    auto batch = manager->Upload({(src / "a").string(), (src / "b").string()}, Remote(Share()));
    ASSERT_TRUE(batch);
    WaitQuestion(*batch);
    ASSERT_TRUE(manager->CancelBatch(*batch));
    std::vector<files::transfer::Transfer> seen;
    // Polled without a pause, so that a short-lived question is seen; a
    // batch that never ends fails the test instead of holding it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (bool busy = true; busy;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "round " << round << ": the batch never ended";
      seen = Batch(*batch);
      busy = false;
      for (const auto& t : seen) {
        ASSERT_EQ(t.ConflictPath, "") << "round " << round << ": " << t.ID << " asks after the cancel";
        busy = busy || t.Status == State::Queued || t.Status == State::Running;
      }
    }
    for (const auto& t : seen) EXPECT_EQ(t.Status, State::Cancelled);
  }
  for (const char* n : {"a", "b"}) EXPECT_EQ(Slurp(Share() / n), "old");
  EXPECT_TRUE(Leftovers(Share()).empty());
}

}  // namespace
}  // namespace filestest
