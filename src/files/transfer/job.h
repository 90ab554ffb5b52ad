// One transfer as the engine keeps it: a selected file or folder with
// everything below it, its state, progress, counts and the conflict question
// it may be asking. Every change goes through one of the functions below,
// and each of them writes all the fields that move with it, so that the
// state, the message and the question can't drift apart.
//
// Locks: the identity and the request (id, batch, name, direction, source,
// destination, gate, token) are fixed before the job is shared; the profile
// is written once by the job's own task before its walk starts. Everything
// else is guarded by the mutex of the Queue that holds the job, with which
// every member function is called except the four of the active closers.
// Those take activeMu, which guards only the closers and comes after the
// Queue's mutex when both are held; a closer runs with neither.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/error.h"
#include "files/transfer/records.h"
#include "files/transfer/slots.h"

namespace files::transfer {

class Gate;

// "3 completed, 1 skipped" from the non-zero counts.
std::string countText(int completed, int skipped, int failed, int cancelled);

class Job {
 public:
  Job(std::string id, std::string batchID, std::string name, Direction direction, const common::Token& parent);
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  const std::string id;
  const std::string batchID;
  const std::string name;
  const Direction direction;
  // What to copy and into which folder, fixed by the request.
  std::string source;
  std::string destination;
  // The profile of the session the job runs on, set when it starts.
  std::string profileID;
  std::shared_ptr<Gate> gate;
  common::Token ctx;
  common::Canceller cancel;

  // --- Transitions of the state.

  // Whether the job still waits for a task.
  bool waiting() const { return state == State::Queued && !started; }
  // A task took one of the job places: the job leaves the waiting line but
  // shows Queued until the task begins.
  void assign();
  // Queued to Running, when the task begins; nothing for a job that ended
  // meanwhile.
  void begin();
  // The end: Cancelled when the token is, otherwise Failed, Skipped or
  // Completed by the counts; the final message follows from the same, and
  // the current files and any question are gone.
  void end();
  State status() const { return state; }

  // --- The conflict question.

  // Publishes the question: the destination path, the item's relative name
  // and where the answer goes.
  void pose(const std::string& rel, const std::string& where, std::shared_ptr<Mailbox> box);
  // The box of the question waiting for an answer, which is withdrawn;
  // nullptr when none waits.
  std::shared_ptr<Mailbox> takeQuestion();
  // Nothing is asked any more (a cancel, the end).
  void withdrawQuestion();

  // --- Progress and counts.

  void addTotal(std::int64_t n) { total += n; }
  void addDone(std::int64_t n) { done += n; }
  void excludeBytes(std::int64_t n) { excluded += n; }
  // rel starts or stops being copied.
  void setCurrent(const std::string& rel, bool on);
  void noteComplete() { ++completed; }
  void noteDir() { ++dirs; }
  // The first skip's reason is the text of a transfer that only skipped.
  void noteSkip(const std::string& reason);
  void noteFailure(std::string text);
  void countCancelled() { ++cancelled; }

  // The record the page reads.
  Transfer view() const;

  // The closers of the copies in progress, one per copy (under activeMu
  // only, never with the Queue's mutex needed): hold returns the key that
  // drops it again.
  int holdActive(std::function<void()> closer);
  void dropActive(int key);
  // Takes every closer away.
  std::vector<std::function<void()>> takeActive();
  // Takes the closers away and runs them.
  void closeActive();

 private:
  std::string finalMessage() const;

  State state = State::Queued;
  // A task has been given to it (it left the waiting line).
  bool started = false;
  std::int64_t total = 0;
  std::int64_t done = 0;
  std::int64_t excluded = 0;
  std::string current;
  // The files being copied now, whose names make current.
  std::multiset<std::string> copying;
  int completed = 0;
  int skipped = 0;
  int failed = 0;
  int cancelled = 0;
  int dirs = 0;
  std::string message;
  std::string errText;
  std::string conflict;
  std::string conflictName;
  std::shared_ptr<Mailbox> decision;

  std::mutex activeMu;
  std::map<int, std::function<void()>> active;
  int nextActive = 0;
};

}  // namespace files::transfer
