#include "files/transfer_queue.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "common/text.h"
#include "files/conflicts.h"
#include "files/errors.h"
#include "files/manager.h"
#include "files/paths.h"
#include "files/walker.h"
#include "platform/local_fs.h"
#include "platform/random.h"

namespace files {
namespace {

bool ended(const std::string& status) { return status != "queued" && status != "running"; }

std::string finalMessage(const transfer& t) {
  const std::string counts = countText(t.completed, t.skipped, t.failed, t.cancelled);
  if (t.status == "failed") {
    if (!t.errText.empty() && !counts.empty()) return t.errText + " " + counts;
    if (!t.errText.empty()) return t.errText;
    if (!counts.empty()) return counts;
    return "Transfer failed.";
  }
  if (t.status == "skipped") return t.errText.empty() ? "Skipped." : t.errText;
  if (t.status == "cancelled") return counts.empty() ? "Transfer cancelled." : "Transfer cancelled. " + counts;
  if (t.skipped > 0 || t.failed > 0 || t.cancelled > 0) return counts;
  return "";
}

// The display name of a selected item: its last element, "/" for the root.
std::string displayName(const std::string& path) {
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
    std::lock_guard<std::mutex> g(clockMu);
    const std::tm* tm = std::localtime(&secs);
    if (tm == nullptr) return "000000";
    std::snprintf(text, sizeof text, "%02d%02d%02d.%06lld", tm->tm_hour, tm->tm_min, tm->tm_sec,
                  static_cast<long long>(micros));
  }
  std::string_view s(text);
  return common::Hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

}  // namespace

transfer::transfer(std::string id_, std::string batchID_, std::string name_, std::string direction_,
                   const common::Token& parent)
    : id(std::move(id_)), batchID(std::move(batchID_)), name(std::move(name_)), direction(std::move(direction_)) {
  std::tie(ctx, cancel) = common::WithCancel(parent);
}

std::string newID() {
  auto hex = platform::RandomHex(8);
  if (hex) return *hex;
  return clockID();
}

std::string countText(int completed, int skipped, int failed, int cancelled) {
  std::string out;
  auto add = [&out](int n, const char* what) {
    if (n <= 0) return;
    if (!out.empty()) out += ", ";
    out += std::to_string(n) + " " + what;
  };
  add(completed, "completed");
  add(skipped, "skipped");
  add(failed, "failed");
  add(cancelled, "cancelled");
  return out;
}

int percentOf(const std::string& status, std::int64_t total, std::int64_t excluded, std::int64_t done) {
  if (status == "completed" || status == "skipped") return 100;
  const std::int64_t remaining = total - excluded;
  if (remaining <= 0 || done <= 0) return 0;
  std::int64_t p;
  if (done >= remaining) {
    p = 100;
  } else if (done <= std::numeric_limits<std::int64_t>::max() / 100) {
    p = done * 100 / remaining;
  } else {
    p = done / (remaining / 100);
  }
  if (p >= 100) return ended(status) ? 100 : 99;
  return p < 0 ? 0 : static_cast<int>(p);
}

Transfer viewOf(const transfer& t) {
  Transfer v;
  v.ID = t.id;
  v.BatchID = t.batchID;
  v.Name = t.name;
  v.Direction = t.direction;
  v.Status = t.status;
  v.TotalBytes = t.total;
  v.BytesDone = t.done;
  v.Percent = percentOf(t.status, t.total, t.excluded, t.done);
  v.CurrentFile = t.current;
  v.Completed = t.completed;
  v.Skipped = t.skipped;
  v.Failed = t.failed;
  v.Cancelled = t.cancelled;
  v.Message = t.message;
  v.ConflictPath = t.conflict;
  v.ConflictName = t.conflictName;
  return v;
}

common::Error serverError(const common::Token& ctx, common::Error err) {
  if (err.Is<common::DeadlineExceededError>() && !ctx.Cancelled()) return common::Error(kServerSilent);
  return err;
}

TransferQueue::TransferQueue(Manager& m) : manager(m) {
  manager.addCloserCollector([this] { return collectLocked(); });
}

common::Result<std::string> TransferQueue::Upload(const std::vector<std::string>& sources,
                                                  const std::string& destination) {
  if (sources.empty()) return common::Error("select a file or folder to upload");
  if (sources.size() > kMaxSelection) return common::Error("too many items were selected");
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
    if (auto info = platform::LStatPath(*c); !info) return explained(info.error());
    cleaned.push_back(std::move(*c));
  }
  return queue("upload", cleaned, *dest);
}

common::Result<std::string> TransferQueue::Download(const std::vector<std::string>& sources,
                                                    const std::string& destination) {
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
  return queue("download", resolved, *dest);
}

common::Result<std::string> TransferQueue::queue(const std::string& direction, const std::vector<std::string>& sources,
                                                 const std::string& destination) {
  const std::string batch = newID();
  std::shared_ptr<Gate> g = gate(batch);
  {
    std::lock_guard<std::mutex> lock(manager.mu);
    for (const std::string& source : sources) {
      auto t = std::make_shared<transfer>(newID(), batch, displayName(source), direction, manager.shutToken());
      t->source = source;
      t->destination = destination;
      t->gate = g;
      transfers.push_back(std::move(t));
    }
  }
  pump();
  manager.logf("queued %s batch %s items=%d", direction, batch, static_cast<int>(sources.size()));
  return batch;
}

void TransferQueue::pump() {
  std::vector<std::shared_ptr<transfer>> start;
  {
    std::lock_guard<std::mutex> g(manager.mu);
    for (const auto& t : transfers) {
      if (running >= kJobSlots) break;
      if (t->started || t->status != "queued") continue;
      t->started = true;
      ++running;
      start.push_back(t);
    }
  }
  for (auto& t : start) manager.wg.Spawn([this, t] { runTask(t); });
}

void TransferQueue::runTask(const std::shared_ptr<transfer>& t) {
  if (!t->ctx.Cancelled()) {
    {
      std::lock_guard<std::mutex> g(manager.mu);
      if (t->status == "queued") t->status = "running";
    }
    job(t);
  }
  {
    std::lock_guard<std::mutex> g(manager.mu);
    finishLocked(*t);
    --running;
  }
  pump();
}

void TransferQueue::job(const std::shared_ptr<transfer>& t) {
  auto lease = manager.acquire();
  if (!lease) {
    noteFailure(*t, lease.error());
    return;
  }
  t->profileID = (*lease)->profileID;
  run(*this, t, *(*lease)->sftp);
}

std::vector<Transfer> TransferQueue::Transfers() {
  std::lock_guard<std::mutex> g(manager.mu);
  std::vector<Transfer> out;
  out.reserve(transfers.size());
  for (const auto& t : transfers) out.push_back(viewOf(*t));
  return out;
}

void TransferQueue::cancelOne(const std::shared_ptr<transfer>& t) {
  t->cancel();
  closeActive(*t);
  std::lock_guard<std::mutex> g(manager.mu);
  // A cancelled transfer asks nothing any more from this moment on, not only
  // once its task has wound down: a list taken in between must not offer
  // the question again. The task's own wait ends with its token.
  t->decision.reset();
  t->conflict.clear();
  t->conflictName.clear();
  // One still waiting for a job place never gets a task: it ends here.
  if (t->status == "queued" && !t->started) finishLocked(*t);
}

common::Status TransferQueue::Cancel(const std::string& id) {
  std::shared_ptr<transfer> found;
  {
    std::lock_guard<std::mutex> g(manager.mu);
    for (const auto& t : transfers) {
      if (t->id == id) found = t;
    }
  }
  if (!found) return common::Error("transfer not found");
  cancelOne(found);
  return common::Ok();
}

common::Status TransferQueue::CancelBatch(const std::string& batchID) {
  std::vector<std::shared_ptr<transfer>> found;
  {
    std::lock_guard<std::mutex> g(manager.mu);
    for (const auto& t : transfers) {
      if (t->batchID == batchID) found.push_back(t);
    }
  }
  if (found.empty()) return common::Error("transfer not found");
  for (const auto& t : found) cancelOne(t);
  return common::Ok();
}

void TransferQueue::ClearFinished() {
  std::vector<std::shared_ptr<transfer>> removed;
  {
    std::lock_guard<std::mutex> g(manager.mu);
    std::vector<std::shared_ptr<transfer>> kept;
    for (auto& t : transfers) {
      (ended(t->status) ? removed : kept).push_back(std::move(t));
    }
    transfers = std::move(kept);
    // Releases each removed transfer's token (it has ended; nothing waits).
    for (const auto& t : removed) t->cancel();
  }
}

std::vector<std::function<void()>> TransferQueue::collectLocked() {
  std::vector<std::function<void()>> closers;
  for (const auto& t : transfers) {
    t->cancel();
    {
      std::lock_guard<std::mutex> g(t->activeMu);
      if (t->active) closers.push_back(std::exchange(t->active, nullptr));
    }
    if (t->status == "queued" && !t->started) finishLocked(*t);
  }
  return closers;
}

void TransferQueue::setActive(transfer& t, std::function<void()> closer) {
  std::lock_guard<std::mutex> g(t.activeMu);
  t.active = std::move(closer);
}

void TransferQueue::closeActive(transfer& t) {
  std::function<void()> closer;
  {
    std::lock_guard<std::mutex> g(t.activeMu);
    closer = std::exchange(t.active, nullptr);
  }
  if (closer) closer();
}

void TransferQueue::addTotal(transfer& t, std::int64_t n) {
  std::lock_guard<std::mutex> g(manager.mu);
  t.total += n;
}

void TransferQueue::addDone(transfer& t, std::int64_t n) {
  std::lock_guard<std::mutex> g(manager.mu);
  t.done += n;
}

void TransferQueue::excludeBytes(transfer& t, std::int64_t n) {
  std::lock_guard<std::mutex> g(manager.mu);
  t.excluded += n;
}

void TransferQueue::setCurrent(transfer& t, const std::string& rel, bool on) {
  std::lock_guard<std::mutex> g(manager.mu);
  if (on) {
    t.files.insert(rel);
  } else if (auto it = t.files.find(rel); it != t.files.end()) {
    t.files.erase(it);
  }
  t.current.clear();
  for (const std::string& f : t.files) {
    if (!t.current.empty()) t.current += ", ";
    t.current += f;
  }
}

void TransferQueue::noteComplete(transfer& t) {
  std::lock_guard<std::mutex> g(manager.mu);
  ++t.completed;
}

void TransferQueue::noteDir(transfer& t) {
  std::lock_guard<std::mutex> g(manager.mu);
  ++t.dirs;
}

void TransferQueue::noteSkip(transfer& t, const std::string& reason) {
  std::lock_guard<std::mutex> g(manager.mu);
  if (t.skipped++ == 0) t.errText = reason;
}

void TransferQueue::noteFailure(transfer& t, const common::Error& err) {
  if (common::IsCancellation(err)) return;
  std::string text = explain(err);
  std::lock_guard<std::mutex> g(manager.mu);
  ++t.failed;
  t.errText = std::move(text);
}

void TransferQueue::countCancelled(transfer& t) {
  std::lock_guard<std::mutex> g(manager.mu);
  ++t.cancelled;
}

void TransferQueue::finish(transfer& t) {
  std::lock_guard<std::mutex> g(manager.mu);
  finishLocked(t);
}

void TransferQueue::finishLocked(transfer& t) {
  t.current.clear();
  t.files.clear();
  t.conflict.clear();
  t.conflictName.clear();
  t.decision.reset();
  if (t.ctx.Cancelled()) {
    t.status = "cancelled";
  } else if (t.failed > 0) {
    t.status = "failed";
  } else if (t.completed == 0 && t.dirs == 0 && t.skipped > 0) {
    t.status = "skipped";
  } else {
    t.status = "completed";
  }
  t.message = finalMessage(t);
}

// The Manager's transfer operations.

TransferQueue& Manager::transferQueue() {
  std::call_once(xfersOnce, [this] { xfers = std::make_shared<TransferQueue>(*this); });
  return *xfers;
}

common::Result<std::string> Manager::Upload(const std::vector<std::string>& sources, const std::string& destination) {
  return transferQueue().Upload(sources, destination);
}

common::Result<std::string> Manager::Download(const std::vector<std::string>& sources,
                                              const std::string& destination) {
  return transferQueue().Download(sources, destination);
}

std::vector<Transfer> Manager::Transfers() { return transferQueue().Transfers(); }

common::Status Manager::Cancel(const std::string& id) { return transferQueue().Cancel(id); }

common::Status Manager::CancelBatch(const std::string& batchID) { return transferQueue().CancelBatch(batchID); }

void Manager::ClearFinished() { transferQueue().ClearFinished(); }

common::Status Manager::Resolve(const std::string& id, const std::string& decision) {
  return transferQueue().Resolve(id, decision);
}

}  // namespace files
