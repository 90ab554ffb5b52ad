#include "files/transfer/conflicts.h"

#include "files/transfer/queue.h"

namespace files::transfer {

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

std::shared_ptr<Gate> Queue::gate(const std::string& batchID) {
  std::lock_guard<std::mutex> g(mu);
  std::shared_ptr<Gate>& slot = gates[batchID];
  if (!slot) slot = std::make_shared<Gate>();
  return slot;
}

std::shared_ptr<Mailbox> Queue::ask(Job& t, const std::string& rel, const std::string& destination) {
  auto box = std::make_shared<Mailbox>();
  std::lock_guard<std::mutex> g(mu);
  // The batch's turn can come just as the transfer is cancelled; a question
  // posted now would outlive the cancel's clean-up until the task ends.
  // Nobody answers the box: the caller's wait ends with the cancelled token.
  if (t.ctx.Cancelled()) return box;
  t.pose(rel, destination, box);
  return box;
}

common::Status Queue::Resolve(const std::string& id, const std::string& decision) {
  if (decision != kSkip && decision != kCancel && decision != kReplace && decision != kReplaceAll) {
    return common::Error("choose skip, replace, or replace all");
  }
  std::lock_guard<std::mutex> g(mu);
  for (const auto& j : jobs) {
    if (j->id != id) continue;
    std::shared_ptr<Mailbox> box = j->takeQuestion();
    if (!box) continue;
    // The box has room for this one answer: no wait under mu.
    box->Put(decision);
    return common::Ok();
  }
  return common::Error("no file conflict is waiting for a choice");
}

}  // namespace files::transfer
