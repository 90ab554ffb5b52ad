/*
 * Keeps one transfer's fields in step while its workers report to it. Skips and failures leave a
 * text and counts behind, and end turns these into the closing state and then the message, so a
 * worker's notes have to arrive before it. Closers live apart from this under activeMu, keyed by
 * number, so that a cancel can take them while copies come and go.
 */
#include "files/transfer/job.h"

namespace files::transfer {

// Zero counts leave no trace: (0, 0, 2, 1) gives "2 failed, 1 cancelled", and four zeros give an
// empty string, which finalMessage tests for.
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

Job::Job(std::string id_, std::string batchID_, std::string name_, Direction direction_, const common::Token& parent)
    : id(std::move(id_)), batchID(std::move(batchID_)), name(std::move(name_)), direction(direction_) {
  std::tie(ctx, cancel) = common::WithCancel(parent);
}

void Job::assign() { started = true; }

void Job::begin() {
  if (state == State::Queued) state = State::Running;
}

void Job::end() {
  current.clear();
  copying.clear();
  withdrawQuestion();
  // The order decides: a cancelled token outranks failures, and one failure outranks completed
  // files. Skipped needs that nothing was completed and no folder noted, so two skips with dirs at
  // 1 end as Completed with the message "2 skipped".
  if (ctx.Cancelled()) {
    state = State::Cancelled;
  } else if (failed > 0) {
    state = State::Failed;
  } else if (completed == 0 && dirs == 0 && skipped > 0) {
    state = State::Skipped;
  } else {
    state = State::Completed;
  }
  message = finalMessage();
}

std::string Job::finalMessage() const {
  const std::string counts = countText(completed, skipped, failed, cancelled);
  switch (state) {
    case State::Failed:
      if (!errText.empty() && !counts.empty()) return errText + " " + counts;
      if (!errText.empty()) return errText;
      if (!counts.empty()) return counts;
      return "Transfer failed.";
    case State::Skipped:
      return errText.empty() ? "Skipped." : errText;
    case State::Cancelled:
      return counts.empty() ? "Transfer cancelled." : "Transfer cancelled. " + counts;
    default:
      if (skipped > 0 || failed > 0 || cancelled > 0) return counts;
      return "";
  }
}

void Job::pose(const std::string& rel, const std::string& where, std::shared_ptr<Mailbox> box) {
  conflict = where;
  conflictName = rel;
  decision = std::move(box);
}

std::shared_ptr<Mailbox> Job::takeQuestion() {
  if (!decision) return nullptr;
  // Moved out before withdrawQuestion resets the member, so the box outlives the question and a
  // second answer finds none.
  std::shared_ptr<Mailbox> box = std::move(decision);
  withdrawQuestion();
  return box;
}

void Job::withdrawQuestion() {
  decision.reset();
  conflict.clear();
  conflictName.clear();
}

void Job::setCurrent(const std::string& rel, bool on) {
  if (on) {
    copying.insert(rel);
  } else if (auto it = copying.find(rel); it != copying.end()) {
    // Erasing by iterator removes one entry; erasing by value would drop equal names together.
    copying.erase(it);
  }
  current.clear();
  for (const std::string& f : copying) {
    if (!current.empty()) current += ", ";
    current += f;
  }
}

void Job::noteSkip(const std::string& reason) {
  if (skipped++ == 0) errText = reason;
}

void Job::noteFailure(std::string text) {
  ++failed;
  errText = std::move(text);
}

Transfer Job::view() const {
  Transfer v;
  v.ID = id;
  v.BatchID = batchID;
  v.Name = name;
  v.Direction = direction;
  v.Status = state;
  v.TotalBytes = total;
  v.BytesDone = done;
  v.Percent = percentOf(state, total, excluded, done);
  v.CurrentFile = current;
  v.Completed = completed;
  v.Skipped = skipped;
  v.Failed = failed;
  v.Cancelled = cancelled;
  v.Message = message;
  v.ConflictPath = conflict;
  v.ConflictName = conflictName;
  return v;
}

int Job::holdActive(std::function<void()> closer) {
  std::lock_guard<std::mutex> g(activeMu);
  // Keys count up and aren't reused, so a drop that comes after takeActive erases nothing.
  const int key = nextActive++;
  active.emplace(key, std::move(closer));
  return key;
}

void Job::dropActive(int key) {
  std::lock_guard<std::mutex> g(activeMu);
  active.erase(key);
}

std::vector<std::function<void()>> Job::takeActive() {
  std::lock_guard<std::mutex> g(activeMu);
  std::vector<std::function<void()>> out;
  out.reserve(active.size());
  for (auto& [key, closer] : active) out.push_back(std::move(closer));
  active.clear();
  return out;
}

void Job::closeActive() {
  // takeActive has let go of activeMu by now, so a closer may itself call dropActive.
  for (auto& closer : takeActive()) closer();
}

}  // namespace files::transfer
