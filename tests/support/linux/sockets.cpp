#include "support/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace support::sock {
namespace {

bool transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

short toPoll(short e) {
  short out = 0;
  if (e & kIn) out |= POLLIN;
  if (e & kOut) out |= POLLOUT;
  return out;
}

short fromPoll(short r) {
  short out = 0;
  if (r & POLLIN) out |= kIn;
  if (r & POLLOUT) out |= kOut;
  if (r & (POLLERR | POLLNVAL)) out |= kErr;
  if (r & POLLHUP) out |= kHup;
  return out;
}

}  // namespace

bool Poll(std::vector<PollItem>& items, int timeoutMs) {
  std::vector<pollfd> fds;
  fds.reserve(items.size());
  for (const auto& i : items) fds.push_back({i.fd, toPoll(i.events), 0});
  if (poll(fds.data(), fds.size(), timeoutMs) < 0) {
    for (auto& i : items) i.revents = 0;
    return errno == EINTR;
  }
  for (size_t n = 0; n < items.size(); ++n) items[n].revents = fromPoll(fds[n].revents);
  return true;
}

int AcceptNonblocking(int listener) { return accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

int AcceptBlocking(int listener) { return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

long RecvNow(int fd, char* buf, size_t len) {
  ssize_t n = recv(fd, buf, len, MSG_DONTWAIT);
  if (n >= 0) return static_cast<long>(n);
  return transient(errno) ? kAgain : kFailed;
}

long RecvWait(int fd, char* buf, size_t len) {
  for (;;) {
    ssize_t n = recv(fd, buf, len, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return kFailed;
  }
}

long SendNow(int fd, const char* buf, size_t len) {
  ssize_t n = send(fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return static_cast<long>(n);
  return transient(errno) ? kAgain : kFailed;
}

void ShutdownWrite(int fd) { shutdown(fd, SHUT_WR); }

void ShutdownBoth(int fd) { shutdown(fd, SHUT_RDWR); }

void ResetOnClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

Fd ConnectNonblocking(int port, bool* pending) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.valid()) return s;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  *pending = rc != 0;
  if (rc != 0 && errno != EINPROGRESS) return Fd();
  return s;
}

int PendingError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

std::string LastError() { return std::strerror(errno); }

}  // namespace support::sock
