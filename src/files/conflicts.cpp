#include "files/conflicts.h"

#include "files/manager.h"
#include "files/transfer_queue.h"

namespace files {

common::Result<std::string> Gate::choose(const common::Token& token,
                                         const std::function<std::shared_ptr<Mailbox>()>& ask) {
  if (auto s = turn.Take(token); !s) return std::move(s).error();
  {
    std::lock_guard<std::mutex> g(mu);
    if (replaceAll) {
      turn.Give();
      return std::string(kReplace);
    }
  }
  std::shared_ptr<Mailbox> box = ask();
  auto decision = box->Take(token);
  if (!decision) {
    turn.Give();
    return std::move(decision).error();
  }
  if (*decision == kReplaceAll) {
    std::lock_guard<std::mutex> g(mu);
    replaceAll = true;
    *decision = kReplace;
  }
  turn.Give();
  return decision;
}

std::shared_ptr<Gate> TransferQueue::gate(const std::string& batchID) {
  std::lock_guard<std::mutex> g(manager.mu);
  std::shared_ptr<Gate>& slot = gates[batchID];
  if (!slot) slot = std::make_shared<Gate>();
  return slot;
}

std::shared_ptr<Mailbox> TransferQueue::ask(transfer& t, const std::string& rel, const std::string& destination) {
  auto box = std::make_shared<Mailbox>();
  std::lock_guard<std::mutex> g(manager.mu);
  // The batch's turn can come just as the transfer is cancelled; a question
  // posted now would outlive the cancel's clean-up until the task ends.
  // Nobody answers the box: the caller's wait ends with the cancelled token.
  if (t.ctx.Cancelled()) return box;
  t.conflict = destination;
  t.conflictName = rel;
  t.decision = box;
  return box;
}

common::Status TransferQueue::Resolve(const std::string& id, const std::string& decision) {
  if (decision != kSkip && decision != kCancel && decision != kReplace && decision != kReplaceAll) {
    return common::Error("choose skip, replace, or replace all");
  }
  std::lock_guard<std::mutex> g(manager.mu);
  for (const auto& t : transfers) {
    if (t->id != id || !t->decision) continue;
    std::shared_ptr<Mailbox> box = std::move(t->decision);
    t->decision.reset();
    t->conflict.clear();
    t->conflictName.clear();
    // The box has room for this one answer: no wait under mu.
    box->Put(decision);
    return common::Ok();
  }
  return common::Error("no file conflict is waiting for a choice");
}

}  // namespace files
