// The session socket during a dial, as the dialling thread sees it from
// outside libssh: every wait is bounded by the dial's time limit and ended
// by its token. libssh writes with a blocking send(), so a wait alone cannot
// free a thread that libssh holds inside one; cancelling the token therefore
// shuts the socket down, which ends any send or read in progress at once.
//
// Owner: the Handshake owns a duplicate descriptor of the session socket
// (libssh owns the socket itself and may close its number at any time) and
// the token subscription; both go when the Handshake does, the subscription
// first. It is used by the dialling thread only; the cancel callback runs on
// the cancelling thread and only shuts the duplicate down.
#pragma once

#include <libssh/libssh.h>

#include <functional>

#include "common/cancel.h"
#include "common/result.h"
#include "platform/fd.h"

namespace sshclient {

class Handshake {
 public:
  // Takes a duplicate of the session socket fd before libssh may close it.
  Handshake(ssh_session session, int fd, const common::Token& token, common::Clock::time_point until);
  ~Handshake() = default;
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  common::Status Ready() const;

  // Calls step until it returns something other than `again`, waiting for
  // the socket in between; the last code, or the token's error once it is
  // cancelled, or "SSH handshake failed: i/o timeout" after the time limit.
  // A session the server has closed ends the calls too, with the code of
  // the last one.
  common::Result<int> Drive(const std::function<int()>& step, int again);

  // True once libssh has seen the connection end (the server closed it,
  // said goodbye, or the socket failed).
  bool Ended() const;

  // The dial's token bounded by the time limit, for helpers that wait on
  // other sockets during the handshake (the agent relay).
  const common::Token& Limited() const { return limited_; }
  bool Cancelled() const { return token_.Cancelled(); }
  bool Expired() const { return common::Clock::now() >= until_; }
  common::Error CancelledError() const { return token_.ErrOrCancelled(); }

 private:
  bool wait();

  ssh_session session_;
  common::Token token_;
  common::Clock::time_point until_;
  common::Token limited_;
  common::Canceller releaseLimited_;
  platform::UniqueFd sock_;
  common::Subscription onCancel_;  // declared after sock_: it goes first
};

}  // namespace sshclient
