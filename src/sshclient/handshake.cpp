#include "sshclient/handshake.h"

#include <algorithm>
#include <chrono>

#include "platform/net.h"

namespace sshclient {
namespace {

// The longest single poll: a safety net should a shutdown not wake it.
constexpr int kMaxPollMs = 200;

}  // namespace

Handshake::Handshake(ssh_session session, int fd, const common::Token& token, common::Clock::time_point until)
    : session_(session), token_(token), until_(until), sock_(platform::DupFd(fd)) {
  auto [limited, release] = common::WithDeadline(token, until);
  limited_ = limited;
  releaseLimited_ = release;
  if (sock_) {
    int dup = sock_.fd();
    onCancel_ = token_.OnCancel([dup] { platform::ShutdownBoth(dup); });
    // Cancelled before the subscription was made: its callback will not run.
    if (token_.Cancelled()) platform::ShutdownBoth(dup);
  }
}

common::Status Handshake::Ready() const {
  if (!sock_) return common::Error("SSH handshake failed: cannot duplicate the session socket");
  return common::Ok();
}

bool Handshake::Ended() const {
  if (ssh_get_fd(session_) == SSH_INVALID_SOCKET) return true;
  if (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) return true;
  return ssh_get_error_code(session_) == SSH_FATAL;
}

// Waits until the socket can move what libssh wants to move next, the
// token is cancelled or a short poll ends; false past the time limit.
bool Handshake::wait() {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until_ - common::Clock::now()).count();
  if (left <= 0) return false;
  short ev = platform::kPollIn;
  if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) ev |= platform::kPollOut;
  // The duplicate, not libssh's number: libssh may have closed that one,
  // and another thread may already have been given the same number.
  platform::PollFd pfd{sock_.fd(), ev, 0};
  (void)platform::Poll({&pfd, 1}, static_cast<int>(std::min<long long>(left, kMaxPollMs)));
  return true;
}

common::Result<int> Handshake::Drive(const std::function<int()>& step, int again) {
  int rc = step();
  while (rc == again && !token_.Cancelled() && !Ended()) {
    if (!wait()) return common::Error("SSH handshake failed: i/o timeout");
    if (token_.Cancelled()) break;
    rc = step();
  }
  if (token_.Cancelled()) return token_.ErrOrCancelled();
  return rc;
}

}  // namespace sshclient
