/*
 * Holds a request between its sending and the taking of its answer. A PendingCall has either a
 * sent call or the error that stopped it, and Collect gives up whichever it has once. The Expect
 * functions build the finishing step that turns the raw reply into a typed result.
 */
#include "sftp/pending.h"

#include "sftp/file.h"
#include "sftp/status.h"

namespace sftp {

PendingCall::PendingCall(std::shared_ptr<Session> session, common::Result<Session::CallPtr> sent)
    : session_(std::move(session)) {
  if (sent) {
    call_ = std::move(*sent);
  } else {
    unsent_ = std::move(sent).error();
  }
}

PendingCall::PendingCall(PendingCall&& other) noexcept
    : session_(std::move(other.session_)), call_(std::move(other.call_)), unsent_(std::move(other.unsent_)) {
  // A moved-from optional still counts as holding a value, so it is reset to keep the source from
  // reporting an emptied error.
  other.unsent_.reset();
}

PendingCall& PendingCall::operator=(PendingCall&& other) noexcept {
  if (this != &other) {
    // The call held until now is given up first, or the session would never learn that nobody will
    // take its answer.
    drop();
    session_ = std::move(other.session_);
    call_ = std::move(other.call_);
    unsent_ = std::move(other.unsent_);
    other.unsent_.reset();
  }
  return *this;
}

PendingCall::~PendingCall() { drop(); }

void PendingCall::drop() {
  if (call_) session_->Drop(call_);
  call_.reset();
}

common::Result<Reply> PendingCall::Collect(const common::Token& token) {
  if (unsent_) {
    common::Error err = std::move(*unsent_);
    unsent_.reset();
    return err;
  }
  if (!call_) return common::Error("SFTP answer already taken");
  // Await gives the call up itself when the token ends first.
  Session::CallPtr call = std::move(call_);
  // With call_ empty, the destructor does not drop a call that Await has already dealt with.
  call_.reset();
  return session_->Await(token, call);
}

bool PendingCall::Ready() const { return !call_ || session_->Ready(call_); }

Pending<void>::Finish ExpectStatus(std::string context) {
  return [context = std::move(context)](common::Result<Reply> r) -> common::Status {
    if (!r) return common::Wrap(std::move(r).error(), context);
    if (auto s = StatusOf(*r); !s) return common::Wrap(std::move(s).error(), context);
    return common::Ok();
  };
}

Pending<Attrs>::Finish ExpectAttrs(std::string context) {
  return [context = std::move(context)](common::Result<Reply> r) -> common::Result<Attrs> {
    if (!r) return common::Wrap(std::move(r).error(), context);
    if (r->type == fxp::Status) return common::Wrap(MakeStatusError(r->code, r->message), context);
    return r->attrs;
  };
}

}  // namespace sftp
