#include "platform/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

#include "common/text.h"
#include "platform/address_text.h"
#include "platform/detached_call.h"
#include "platform/wait.h"

namespace platform {

const short kPollIn = POLLIN;
const short kPollOut = POLLOUT;
const short kPollErr = POLLERR;
const short kPollHup = POLLHUP;

namespace {

common::Status setBlocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return common::ErrnoErr(errno, "fcntl");
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (fcntl(fd, F_SETFL, flags) < 0) return common::ErrnoErr(errno, "fcntl");
  return common::Ok();
}

// One connect attempt to one resolved address, within the deadline.
common::Result<UniqueFd> connectOne(const common::Token& token, const addrinfo* ai,
                                    common::Clock::time_point until) {
  UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
  if (!fd) return common::ErrnoErr(errno, "socket");
  if (connect(fd.fd(), ai->ai_addr, ai->ai_addrlen) < 0) {
    if (errno != EINPROGRESS) return common::ErrnoErr(errno, "dial tcp");
    auto left = until - common::Clock::now();
    auto ready = WaitFd(token, fd.fd(), Ready::Write, left > common::Clock::duration::zero() ? left : common::Clock::duration::zero());
    if (!ready) return std::move(ready).error();
    if (!*ready) return common::Error::Typed(common::ErrnoError{ETIMEDOUT}, "dial tcp: i/o timeout");
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(fd.fd(), SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) return common::ErrnoErr(errno, "dial tcp");
    if (soerr != 0) return common::ErrnoErr(soerr, "dial tcp");
  }
  if (auto s = setBlocking(fd.fd(), true); !s) return std::move(s).error();
  int one = 1;
  setsockopt(fd.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

namespace {

using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// getaddrinfo cannot be interrupted or given a time limit, so it runs on a
// detached thread (CallDetached) and a lookup that finishes late ends on its
// own.
common::Result<AddrList> resolve(const common::Token& token, const std::string& host, const std::string& service,
                                 common::Clock::time_point until) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0) return AddrList(list, &freeaddrinfo);
  hints.ai_flags = AI_NUMERICSERV;

  struct Answer {
    int rc = 0;
    addrinfo* list = nullptr;
  };
  auto answer = CallDetached<Answer>(
      token, until,
      [host, service, hints, hook = LookupHook()] {
        if (hook) hook(host);
        Answer a;
        a.rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &a.list);
        return a;
      },
      [](Answer& a) {
        if (a.rc == 0) freeaddrinfo(a.list);
      },
      "lookup " + host);
  if (!answer) return std::move(answer).error();
  if (answer->rc != 0) return common::Error("lookup " + host + ": " + gai_strerror(answer->rc));
  return AddrList(answer->list, &freeaddrinfo);
}

}  // namespace

common::Result<UniqueFd> ConnectTCP(const common::Token& token, const std::string& host, int port,
                                    common::Clock::duration timeout) {
  if (auto e = token.Err()) return *e;
  auto until = common::Clock::now() + timeout;
  auto list = resolve(token, host, std::to_string(port), until);
  if (!list) return std::move(list).error();
  std::optional<common::Error> last;
  for (addrinfo* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
    auto fd = connectOne(token, ai, until);
    if (fd) return fd;
    last = std::move(fd).error();
    if (token.Done() || common::Clock::now() >= until) break;
  }
  return last ? *last : common::Error("dial tcp: no address");
}

common::Result<std::pair<UniqueFd, UniqueFd>> StreamPair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return common::ErrnoErr(errno, "socketpair");
  return std::make_pair(UniqueFd(sv[0]), UniqueFd(sv[1]));
}

common::Status SetNonBlocking(int fd) { return setBlocking(fd, false); }

common::Status SetKeepAlive(int fd) {
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) < 0) return common::ErrnoErr(errno, "keepalive");
  return common::Ok();
}

IoResult ReadSome(int fd, std::span<std::uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) return {IoResult::Done, static_cast<std::size_t>(n), 0};
    if (n == 0) return {IoResult::Eof, 0, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::WouldBlock, 0, 0};
    return {IoResult::Failed, 0, errno};
  }
}

IoResult WriteSome(int fd, std::span<const std::uint8_t> buf) {
  for (;;) {
    ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n >= 0) return {IoResult::Done, static_cast<std::size_t>(n), 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::WouldBlock, 0, 0};
    return {IoResult::Failed, 0, errno};
  }
}

common::Result<std::size_t> Read(const common::Token& token, int fd, std::span<std::uint8_t> buf) {
  for (;;) {
    if (auto e = token.Err()) return *e;
    auto ready = WaitFd(token, fd, Ready::Read);
    if (!ready) return std::move(ready).error();
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return common::ErrnoErr(errno, "read");
  }
}

common::Status WriteAll(const common::Token& token, int fd, std::span<const std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    if (auto e = token.Err()) return *e;
    ssize_t n = ::send(fd, buf.data() + done, buf.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto ready = WaitFd(token, fd, Ready::Write);
      if (!ready) return std::move(ready).error();
      continue;
    }
    return common::ErrnoErr(errno, "write");
  }
  return common::Ok();
}

static_assert(sizeof(PollFd) == sizeof(pollfd) && offsetof(PollFd, revents) == offsetof(pollfd, revents),
              "PollFd must match struct pollfd");

common::Result<int> Poll(std::span<PollFd> fds, int timeoutMs) {
  int n = ::poll(reinterpret_cast<pollfd*>(fds.data()), fds.size(), timeoutMs);
  if (n < 0) {
    if (errno == EINTR) return 0;
    return common::ErrnoErr(errno, "poll");
  }
  return n;
}

common::Status SetUserTimeout(int fd, std::chrono::milliseconds limit) {
  unsigned int ms = static_cast<unsigned int>(limit.count());
  if (setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) < 0) return common::ErrnoErr(errno, "user timeout");
  return common::Ok();
}

void ShutdownWrite(int fd) { ::shutdown(fd, SHUT_WR); }
void ShutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return "";
  return AddressText(ss);
}

common::Result<UniqueFd> ListenTCP(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return common::Error("lookup " + host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, &freeaddrinfo);
  UniqueFd fd(socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, list->ai_protocol));
  if (!fd) return common::ErrnoErr(errno, "socket");
  int one = 1;
  if (setsockopt(fd.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
    return common::ErrnoErr(errno, "setsockopt");
  }
  if (bind(fd.fd(), list->ai_addr, list->ai_addrlen) < 0) return common::ErrnoErr(errno, "bind");
  if (listen(fd.fd(), SOMAXCONN) < 0) return common::ErrnoErr(errno, "listen");
  return fd;
}

common::Result<UniqueFd> Accept(const common::Token& token, int listenerFd) {
  for (;;) {
    if (auto e = token.Err()) return *e;
    // Try first: under a burst of connections the listener is usually ready,
    // and a wait would cost a poll and an eventfd per connection.
    int fd = accept4(listenerFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    int err = errno;
    // A connection reset while in the backlog is the client's business,
    // not the listener's.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return common::ErrnoErr(err, "accept");
    auto ready = WaitFd(token, listenerFd, Ready::Read);
    if (!ready) return std::move(ready).error();
  }
}

std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return "";
  return AddressText(ss);
}

}  // namespace platform
