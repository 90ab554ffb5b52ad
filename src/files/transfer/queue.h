// The transfer queue of the file manager: an upload or download request is
// checked at once and becomes one batch of jobs (one per selected item; a
// download's items are looked up by their own walks, so that a large
// selection gets its answer without a round trip per item); the jobs then
// run in the background, at most two at a time, each walking its tree
// (walker.h) and copying file by file (safe_copy.h), at most two copies at
// a time in the whole file manager. The UI polls the list of Transfer
// records; Cancel, CancelBatch and ClearFinished act on it.
//
// Locks: mu guards the list, the gates, the count of running jobs and every
// changing field of every job (job.h). The Manager's own lock comes before
// it: the Manager collects the closers of a dropped session with its lock
// held, which takes mu. Nothing here takes the Manager's lock with mu held
// (acquire and logf run outside it), and nothing that waits on the network
// or the disk runs with mu held; a job's activeMu and the mailboxes come
// after it.
//
// Tasks: a job gets a task (counted in the Manager's wg) only when one of
// the two job places is free, so thousands of queued items cost no threads;
// the task runs the walk and its two workers and then starts the next
// queued job. The Manager owns the Queue and outlives every task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"
#include "files/transfer/job.h"
#include "files/transfer/records.h"
#include "files/transfer/slots.h"
#include "files/transfer/temp_registry.h"

namespace files {
class Manager;
}

namespace files::transfer {

class Gate;

// Items one request may hold.
inline constexpr std::size_t kMaxSelection = 5000;
// Jobs, and file copies, that run at once in the whole file manager: up to
// kCopySlots copies, of which at most kLargeCopySlots of files of
// kLargeFile bytes or more. A job has a worker per copy place.
inline constexpr int kJobSlots = 2;
inline constexpr int kCopySlots = 8;
inline constexpr int kLargeCopySlots = 2;
inline constexpr std::int64_t kLargeFile = 256 * 1024;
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

class Queue {
 public:
  explicit Queue(Manager& manager);
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  common::Result<std::string> Upload(const std::vector<std::string>& sources, const std::string& destination);
  common::Result<std::string> Download(const std::vector<std::string>& sources, const std::string& destination);
  std::vector<Transfer> Transfers();
  common::Status Cancel(const std::string& id);
  common::Status CancelBatch(const std::string& batchID);
  void ClearFinished();
  // A conflict decision for job id (conflicts.cpp).
  common::Status Resolve(const std::string& id, const std::string& decision);

  // Progress of a running job; each takes mu for its body.
  void addTotal(Job& j, std::int64_t n);
  void addDone(Job& j, std::int64_t n);
  void excludeBytes(Job& j, std::int64_t n);
  void setCurrent(Job& j, const std::string& rel, bool on);
  void noteComplete(Job& j);
  void noteDir(Job& j);
  void noteSkip(Job& j, const std::string& reason);
  // A cancellation counts nothing: the job's end says it.
  void noteFailure(Job& j, const common::Error& err);
  void countCancelled(Job& j);

  // The batch's conflict gate, made on first use.
  std::shared_ptr<Gate> gate(const std::string& batchID);
  // Publishes a conflict question on j and returns where its answer comes.
  std::shared_ptr<Mailbox> ask(Job& j, const std::string& rel, const std::string& destination);

  Manager& manager;
  CopyPlaces copySlots{kCopySlots, kLargeCopySlots};
  // The server-side temporary files of copies (temp_registry.h).
  TempRegistry temps;
  // kStallLimit, lowered by tests.
  std::chrono::milliseconds stallLimit = kStallLimit;
  // Workers of each job: one per copy place; a test that stages which
  // worker waits where lowers it before its first transfer.
  int workers = kCopySlots;

 private:
  common::Result<std::string> queue(Direction direction, const std::vector<std::string>& sources,
                                    const std::string& destination);
  // Gives free job places to the first waiting jobs.
  void pump();
  void runTask(const std::shared_ptr<Job>& j);
  void runJob(const std::shared_ptr<Job>& j);
  void cancelOne(const std::shared_ptr<Job>& j);
  // With the Manager's lock held, when its session goes: cancels every job
  // and returns the closers of the copies in progress.
  std::vector<std::function<void()>> collectClosers();

  std::mutex mu;
  std::vector<std::shared_ptr<Job>> jobs;
  std::map<std::string, std::shared_ptr<Gate>> gates;
  int running = 0;
};

// 16 lower-case hexadecimal digits from 8 random bytes.
std::string newID();

// A failure of a server call made with a stall limit: a passed deadline (the
// transfer itself not cancelled) becomes kServerSilent.
common::Error serverError(const common::Token& ctx, common::Error err);

}  // namespace files::transfer
