/*
 * Turns a checked request into a batch of jobs and carries each to its end. Upload and Download
 * borrow a session to resolve paths, queue appends the jobs, and pump hands free places to waiting
 * ones. Each runTask ends its job, gives the place back and pumps again, which keeps the line
 * moving without a scheduler thread. Cancelling works through a job's token and closers, and a job
 * that already has a task still ends in that task. The public methods and progress calls take mu
 * themselves, so a caller must not hold it.
 */
#include "files/transfer/queue.h"

#include <cstdio>
#include <ctime>

#include "common/text.h"
#include "files/errors.h"
#include "files/manager.h"
#include "files/paths.h"
#include "files/transfer/conflicts.h"
#include "files/transfer/walker.h"
#include "platform/local_fs.h"
#include "platform/random.h"

namespace files::transfer {
namespace {

// The display name of a selected item: its last element, "/" for the root.
std::string displayName(const std::string& path) {
  // Without this case the root would get an empty name, since nothing follows its last slash.
  // "/srv/data" gives "data", and a path without a slash is returned whole.
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Time of day as hhmmss.uuuuuu, each character as two hexadecimal digits:
// ids stay distinct enough when the random source fails.
std::string clockID() {
  static std::mutex clockMu;
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  char text[32] = {0};
  {
    // localtime returns a pointer to shared storage, so the lock covers the reads of its fields as
    // well as the call.
    std::lock_guard<std::mutex> g(clockMu);
    const std::tm* tm = std::localtime(&secs);
    if (tm == nullptr) return "000000";
    std::snprintf(text, sizeof text, "%02d%02d%02d.%06lld", tm->tm_hour, tm->tm_min, tm->tm_sec,
                  static_cast<long long>(micros));
  }
  std::string_view s(text);
  // At 14:05:09 and 123 microseconds the text is 140509.000123, which is 13 characters, so this id
  // has 26 digits where a random one has 16.
  return common::Hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

}  // namespace

std::string newID() {
  auto hex = platform::RandomHex(8);
  if (hex) return *hex;
  return clockID();
}

common::Error serverError(const common::Token& ctx, common::Error err) {
  // ctx is the token around the timed one, as in Upload, which passes the shutdown token: that
  // tells a silent server from a transfer being stopped.
  if (err.Is<common::DeadlineExceededError>() && !ctx.Cancelled()) return common::Error(kServerSilent);
  return err;
}

Queue::Queue(Manager& m) : manager(m) {
  manager.addCloserCollector([this] { return collectClosers(); });
}

common::Result<std::string> Queue::Upload(const std::vector<std::string>& sources, const std::string& destination) {
  if (sources.empty()) return common::Error("select a file or folder to upload");
  if (sources.size() > kMaxSelection) return common::Error("too many items were selected");
  // The lease lasts until the return, so the session counts as in use while its home and SFTP
  // client are read here. The jobs don't inherit it; each borrows its own in runJob.
  auto lease = manager.acquire();
  if (!lease) return std::move(lease).error();
  auto dest = remotePathArg((*lease)->home, destination);
  if (!dest) return explained(dest.error());
  {
    auto [token, stop] = common::WithTimeout(manager.shutToken(), stallLimit);
    auto info = (*lease)->sftp->Stat(token, *dest);
    stop();
    if (!info) return explained(serverError(manager.shutToken(), std::move(info).error()));
    if (!info->IsDir()) return common::Error("the remote destination is not a folder");
  }
  std::vector<std::string> cleaned;
  cleaned.reserve(sources.size());
  for (const std::string& s : sources) {
    auto c = localPathArg(s);
    if (!c || c->empty() || *c == kDrives) return common::Error("the local path is invalid");
    // One bad path refuses the whole request, and no job exists yet that would have to be undone.
    if (auto info = platform::LStatPath(*c); !info) return explained(info.error());
    cleaned.push_back(std::move(*c));
  }
  return queue(Direction::Upload, cleaned, *dest);
}

common::Result<std::string> Queue::Download(const std::vector<std::string>& sources, const std::string& destination) {
  if (sources.empty()) return common::Error("select a file or folder to download");
  if (sources.size() > kMaxSelection) return common::Error("too many items were selected");
  auto lease = manager.acquire();
  if (!lease) return std::move(lease).error();
  auto dest = localPathArg(destination);
  if (!dest || dest->empty() || *dest == kDrives) return common::Error("the local destination is invalid");
  auto info = platform::StatPath(*dest);
  if (!info) return explained(info.error());
  if (info->type != platform::FileType::Directory) return common::Error("the local destination is not a folder");
  std::vector<std::string> resolved;
  resolved.reserve(sources.size());
  for (const std::string& s : sources) {
    // The items are looked up by their own walks, not here: one round trip
    // per item before the answer would keep a large selection waiting for
    // minutes. A missing item fails as that transfer's own item.
    auto r = remotePathArg((*lease)->home, s);
    if (!r) return explained(r.error());
    resolved.push_back(std::move(*r));
  }
  return queue(Direction::Download, resolved, *dest);
}

common::Result<std::string> Queue::queue(Direction direction, const std::vector<std::string>& sources,
                                         const std::string& destination) {
  const std::string batch = newID();
  // Fetched before the block below because gate locks mu itself, and a std::mutex can't be locked
  // twice by one thread. All jobs of the batch share this gate.
  std::shared_ptr<Gate> g = gate(batch);
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string& source : sources) {
      auto j = std::make_shared<Job>(newID(), batch, displayName(source), direction, manager.shutToken());
      j->source = source;
      j->destination = destination;
      j->gate = g;
      jobs.push_back(std::move(j));
    }
  }
  pump();
  manager.logf("queued %s batch %s items=%d", DirectionText(direction), batch, static_cast<int>(sources.size()));
  return batch;
}

// Walks the list from the front, so jobs start in the order they were queued. With five waiting
// and none running, the first two are assigned and running becomes 2; the other three wait for a
// runTask to give a place back. Assigning and counting under one lock keeps two pumps at once from
// handing out the same job or place.
void Queue::pump() {
  std::vector<std::shared_ptr<Job>> start;
  {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& j : jobs) {
      if (running >= kJobSlots) break;
      if (!j->waiting()) continue;
      j->assign();
      ++running;
      start.push_back(j);
    }
  }
  for (auto& j : start) manager.wg.Spawn([this, j] { runTask(j); });
}

void Queue::runTask(const std::shared_ptr<Job>& j) {
  // A job cancelled between its assignment and this point does no work, but it still has to pass
  // through end and return its place below, or running would stay too high and later jobs would
  // wait forever.
  if (!j->ctx.Cancelled()) {
    {
      std::lock_guard<std::mutex> g(mu);
      j->begin();
    }
    runJob(j);
  }
  {
    std::lock_guard<std::mutex> g(mu);
    j->end();
    --running;
  }
  // Called after mu is released, because pump takes it again.
  pump();
}

void Queue::runJob(const std::shared_ptr<Job>& j) {
  // Held for the whole walk, since run uses the session's SFTP client by reference. Without a
  // session the failure is noted on the job, and end, called by runTask, then settles its state.
  auto lease = manager.acquire();
  if (!lease) {
    noteFailure(*j, lease.error());
    return;
  }
  j->profileID = (*lease)->profileID;
  run(*this, j, *(*lease)->sftp);
}

std::vector<Transfer> Queue::Transfers() {
  std::lock_guard<std::mutex> g(mu);
  std::vector<Transfer> out;
  out.reserve(jobs.size());
  for (const auto& j : jobs) out.push_back(j->view());
  return out;
}

void Queue::cancelOne(const std::shared_ptr<Job>& j) {
  // The token is cancelled before mu is taken to withdraw the question. ask checks the token under
  // the same mutex, so a question is either never posted or is removed below.
  j->cancel();
  j->closeActive();
  std::lock_guard<std::mutex> g(mu);
  // A cancelled job asks nothing any more from this moment on, not only
  // once its task has wound down: a list taken in between must not offer
  // the question again. The task's own wait ends with its token.
  j->withdrawQuestion();
  // One still waiting for a job place never gets a task: it ends here.
  if (j->waiting()) j->end();
}

common::Status Queue::Cancel(const std::string& id) {
  std::shared_ptr<Job> found;
  {
    // Only the lookup runs under mu, as cancelOne locks it again and runs closers that must not
    // hold it. The shared pointer keeps the job alive if ClearFinished drops it in between.
    std::lock_guard<std::mutex> g(mu);
    for (const auto& j : jobs) {
      if (j->id == id) found = j;
    }
  }
  if (!found) return common::Error("transfer not found");
  cancelOne(found);
  return common::Ok();
}

common::Status Queue::CancelBatch(const std::string& batchID) {
  std::vector<std::shared_ptr<Job>> found;
  {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& j : jobs) {
      if (j->batchID == batchID) found.push_back(j);
    }
  }
  if (found.empty()) return common::Error("transfer not found");
  for (const auto& j : found) cancelOne(j);
  return common::Ok();
}

void Queue::ClearFinished() {
  // The removed jobs go after mu is let go.
  std::vector<std::shared_ptr<Job>> removed;
  std::lock_guard<std::mutex> g(mu);
  std::vector<std::shared_ptr<Job>> kept;
  // Moving leaves null pointers in jobs, which nobody sees because the list is replaced under the
  // same lock. Jobs that stay keep their order.
  for (auto& j : jobs) {
    (Ended(j->status()) ? removed : kept).push_back(std::move(j));
  }
  jobs = std::move(kept);
  // Releases each removed job's token (it has ended; nothing waits).
  for (const auto& j : removed) j->cancel();
}

std::vector<std::function<void()>> Queue::collectClosers() {
  std::lock_guard<std::mutex> g(mu);
  std::vector<std::function<void()>> closers;
  for (const auto& j : jobs) {
    // Cancelled before end is called, because end reads the token to settle on Cancelled. Jobs
    // that already have a task end in runTask instead, and the closers are only handed back, not
    // run, under mu.
    j->cancel();
    for (auto& closer : j->takeActive()) closers.push_back(std::move(closer));
    if (j->waiting()) j->end();
  }
  return closers;
}

// A job's workers run side by side and its counters are plain integers, so this call and those
// below lock mu to keep additions from being lost and to let Transfers copy a consistent record.
void Queue::addTotal(Job& j, std::int64_t n) {
  std::lock_guard<std::mutex> g(mu);
  j.addTotal(n);
}

void Queue::addDone(Job& j, std::int64_t n) {
  std::lock_guard<std::mutex> g(mu);
  j.addDone(n);
}

void Queue::excludeBytes(Job& j, std::int64_t n) {
  std::lock_guard<std::mutex> g(mu);
  j.excludeBytes(n);
}

void Queue::setCurrent(Job& j, const std::string& rel, bool on) {
  std::lock_guard<std::mutex> g(mu);
  j.setCurrent(rel, on);
}

void Queue::noteComplete(Job& j) {
  std::lock_guard<std::mutex> g(mu);
  j.noteComplete();
}

void Queue::noteDir(Job& j) {
  std::lock_guard<std::mutex> g(mu);
  j.noteDir();
}

void Queue::noteSkip(Job& j, const std::string& reason) {
  std::lock_guard<std::mutex> g(mu);
  j.noteSkip(reason);
}

void Queue::noteFailure(Job& j, const common::Error& err) {
  if (common::IsCancellation(err)) return;
  // The text is made before mu is taken, so the lock covers just the count and the text that
  // change together.
  std::string text = explain(err);
  std::lock_guard<std::mutex> g(mu);
  j.noteFailure(std::move(text));
}

void Queue::countCancelled(Job& j) {
  std::lock_guard<std::mutex> g(mu);
  j.countCancelled();
}

}  // namespace files::transfer
