// The transfer queue of the file manager: an upload or download request is
// checked at once and becomes one batch of transfers (one per selected
// item; a download's items are looked up by their own walks, so that a
// large selection gets its answer without a round trip per item); the transfers then run in the background, at most two at a time,
// each walking its tree (walker.h) and copying file by file (safe_copy.h),
// at most two copies at a time in the whole file manager. The UI polls the
// list of Transfer records; Cancel, CancelBatch and ClearFinished act on it.
//
// Locks: every changing field of a transfer record is read and written
// under the Manager's mu, which is also the lock of the list itself; a
// transfer's activeMu guards only its active closer and comes after mu.
// Nothing that waits on the network or the disk runs with either held.
//
// Tasks: a transfer gets a task (counted in the Manager's wg) only when one
// of the two job places is free, so thousands of queued items cost no
// threads; the task runs the walk and its two workers and then starts the
// next queued transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"
#include "files/slots.h"
#include "files/transfer_records.h"

namespace files {

class Manager;
class Gate;

// Items one request may hold.
inline constexpr std::size_t kMaxSelection = 5000;
// Transfers, and file copies, that run at once in the whole file manager.
inline constexpr int kJobSlots = 2;
inline constexpr int kCopySlots = 2;
// How long one server request of a transfer may go unanswered before the
// item fails: a server that stops answering mid-file while its SSH
// connection stays up would otherwise hold the transfer (and a copy place)
// until the user cancels. A healthy server answers within seconds even on a
// slow disk. Only single requests get it; what spans many requests (a
// folder read, the flush of a file) relies on the session's own stall limit
// of the same 30 s, which counts progress rather than time.
inline constexpr std::chrono::milliseconds kStallLimit{30000};
// The text of an item whose server went silent for kStallLimit.
inline constexpr const char* kServerSilent = "the server stopped answering";

// One transfer: a selected file or folder with everything below it.
struct transfer {
  transfer(std::string id, std::string batchID, std::string name, std::string direction, const common::Token& parent);

  const std::string id;
  const std::string batchID;
  const std::string name;
  const std::string direction;  // "upload" or "download"
  // What to copy and into which folder, fixed by the request.
  std::string source;
  std::string destination;
  // The profile of the session the transfer runs on, set when it starts.
  std::string profileID;
  std::shared_ptr<Gate> gate;
  common::Token ctx;
  common::Canceller cancel;

  // Under the Manager's mu.
  std::string status = "queued";
  std::int64_t total = 0;
  std::int64_t done = 0;
  std::int64_t excluded = 0;
  std::string current;
  int completed = 0;
  int skipped = 0;
  int failed = 0;
  int cancelled = 0;
  std::string message;
  std::string conflict;
  std::string conflictName;
  std::string errText;
  int dirs = 0;
  std::shared_ptr<Mailbox> decision;
  std::multiset<std::string> files;
  // A task has been given to it (it left the waiting line).
  bool started = false;

  // The closer of the copy in progress, under activeMu only.
  std::mutex activeMu;
  std::function<void()> active;
};

class TransferQueue {
 public:
  explicit TransferQueue(Manager& manager);
  TransferQueue(const TransferQueue&) = delete;
  TransferQueue& operator=(const TransferQueue&) = delete;

  common::Result<std::string> Upload(const std::vector<std::string>& sources, const std::string& destination);
  common::Result<std::string> Download(const std::vector<std::string>& sources, const std::string& destination);
  std::vector<Transfer> Transfers();
  common::Status Cancel(const std::string& id);
  common::Status CancelBatch(const std::string& batchID);
  void ClearFinished();
  // A conflict decision for transfer id (conflicts.cpp).
  common::Status Resolve(const std::string& id, const std::string& decision);

  // Progress operations; each takes the Manager's mu for its body.
  void addTotal(transfer& t, std::int64_t n);
  void addDone(transfer& t, std::int64_t n);
  void excludeBytes(transfer& t, std::int64_t n);
  void setCurrent(transfer& t, const std::string& rel, bool on);
  void noteComplete(transfer& t);
  void noteDir(transfer& t);
  void noteSkip(transfer& t, const std::string& reason);
  void noteFailure(transfer& t, const common::Error& err);
  void countCancelled(transfer& t);
  void finish(transfer& t);

  // The batch's conflict gate, made on first use.
  std::shared_ptr<Gate> gate(const std::string& batchID);
  // Publishes a conflict question on t and returns where its answer comes.
  std::shared_ptr<Mailbox> ask(transfer& t, const std::string& rel, const std::string& destination);

  static void setActive(transfer& t, std::function<void()> closer);
  static void closeActive(transfer& t);

  Manager& manager;
  Slots copySlots{kCopySlots};
  // kStallLimit, lowered by tests.
  std::chrono::milliseconds stallLimit = kStallLimit;

 private:
  common::Result<std::string> queue(const std::string& direction, const std::vector<std::string>& sources,
                                    const std::string& destination);
  // Gives free job places to the first waiting transfers.
  void pump();
  void runTask(const std::shared_ptr<transfer>& t);
  void job(const std::shared_ptr<transfer>& t);
  void cancelOne(const std::shared_ptr<transfer>& t);
  // With mu held.
  void finishLocked(transfer& t);
  std::vector<std::function<void()>> collectLocked();

  std::vector<std::shared_ptr<transfer>> transfers;
  std::map<std::string, std::shared_ptr<Gate>> gates;
  int running = 0;
};

// The view of one transfer, percent included (with the Manager's mu held).
Transfer viewOf(const transfer& t);
// The percent rule: 100 once completed or skipped; done over what is left
// to copy, never 100 while the transfer runs.
int percentOf(const std::string& status, std::int64_t total, std::int64_t excluded, std::int64_t done);
// "3 completed, 1 skipped" from the non-zero counts.
std::string countText(int completed, int skipped, int failed, int cancelled);
// 16 lower-case hexadecimal digits from 8 random bytes.
std::string newID();

// A failure of a server call made with a stall limit: a passed deadline (the
// transfer itself not cancelled) becomes kServerSilent.
common::Error serverError(const common::Token& ctx, common::Error err);

}  // namespace files
