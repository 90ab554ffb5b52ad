// A request that goes out now and whose answer is taken later, so that
// requests which do not wait on each other's answers travel back to back and
// cost one round trip together: the OPEN of a new file beside the LSTAT of
// the one it may replace, or a file's FSETSTAT, fsync and CLOSE. Client and
// File make them with their Send... calls; their blocking calls are the same
// requests waited for at once.
//
// Owner: a Pending owns its request's answer until Wait takes it, and is
// used by one thread at a time (it may be handed to another). One dropped
// before Wait, or whose Wait a token ended, tells the session that nobody
// will take the answer: the session discards it when it comes and closes a
// handle in it with its next request, so a dropped OPEN leaves nothing open
// on the server. A Pending keeps the session object alive, not the session:
// one that fails or is closed fails every Wait with its reason.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/cancel.h"
#include "common/result.h"
#include "sftp/attrs.h"
#include "sftp/reply.h"
#include "sftp/session.h"

namespace sftp {

// One call of a session whose answer has not been taken, or the reason it
// never went out: the part of a Pending that does not depend on its type.
class PendingCall {
 public:
  PendingCall(std::shared_ptr<Session> session, common::Result<Session::CallPtr> sent);
  PendingCall(PendingCall&& other) noexcept;
  PendingCall& operator=(PendingCall&& other) noexcept;
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall();

  // The answer, or what ended the request: the send's failure, the
  // session's, or the token's when it ends the wait first. Once.
  common::Result<Reply> Collect(const common::Token& token);
  // True when Collect would not block.
  bool Ready() const;

 private:
  void drop();

  std::shared_ptr<Session> session_;
  Session::CallPtr call_;
  std::optional<common::Error> unsent_;
};

template <class T>
class [[nodiscard]] Pending {
 public:
  // Turns the answer (or what ended the request) into the typed outcome,
  // its context in front of any failure.
  using Finish = std::function<common::Result<T>(common::Result<Reply>)>;

  Pending(PendingCall call, Finish finish) : call_(std::move(call)), finish_(std::move(finish)) {}
  // An outcome known without asking the server (an extension it does not
  // offer, a file already closed).
  explicit Pending(common::Result<T> settled) : settled_(std::move(settled)) {}

  // The typed outcome, once; later calls fail. A token that ends the wait
  // gives its error (with the request's context) and gives the request up.
  common::Result<T> Wait(const common::Token& token) {
    if (settled_) {
      common::Result<T> r = std::move(*settled_);
      settled_.reset();
      return r;
    }
    if (!call_) return common::Error("SFTP answer already taken");
    common::Result<Reply> reply = call_->Collect(token);
    call_.reset();
    return finish_(std::move(reply));
  }
  // True when Wait would not block.
  bool Ready() const { return !call_ || call_->Ready(); }

 private:
  std::optional<PendingCall> call_;
  Finish finish_;
  std::optional<common::Result<T>> settled_;
};

// The finishes most requests share: a STATUS of success, or ATTRS.
Pending<void>::Finish ExpectStatus(std::string context);
Pending<Attrs>::Finish ExpectAttrs(std::string context);

}  // namespace sftp
