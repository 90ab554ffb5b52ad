#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <memory>
#include <chrono>
#include <vector>

#include "common/text.h"
#include "platform/address_text.h"
#include "platform/wait.h"
#include "platform/windows/error.h"
#include "platform/windows/socket.h"

namespace platform {

// WSAPoll takes only POLLRDNORM, POLLRDBAND and POLLWRNORM in events
// (POLLIN and POLLOUT are made of them); POLLERR and POLLHUP come back in
// revents. Poll below keeps anything else out of what it hands over.
const short kPollIn = POLLIN;
const short kPollOut = POLLOUT;
const short kPollErr = POLLERR;
const short kPollHup = POLLHUP;

namespace {

using win::AsSocket;

// ws2ipdef.h's values; mingw-w64's headers do not have them.
constexpr int kTcpMaxRt = 5;     // seconds, Windows Vista and later
constexpr int kTcpMaxRtMs = 14;  // milliseconds, Windows 10 1607 and later

struct EventCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr) CloseHandle(h);
  }
};
using OwnedEvent = std::unique_ptr<void, EventCloser>;

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The largest length one recv or send takes.
int clampLength(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }

}  // namespace

// Windows has no socketpair, and its AF_UNIX sockets are missing from older
// systems and from Wine; a TCP connection over the loopback stands in. The
// listener lives only until its one connection is made, is bound exclusively,
// and the connection accepted is checked to come from our own socket, so no
// other program on the machine can take either end.
common::Result<std::pair<UniqueFd, UniqueFd>> StreamPair() {
  auto listener = win::NewSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (!listener) return common::Wrap(std::move(listener).error(), "socketpair");
  SOCKET ls = AsSocket(listener->fd());
  BOOL one = TRUE;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (setsockopt(ls, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) != 0 ||
      bind(ls, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || listen(ls, 8) != 0) {
    return win::LastSocketErr("socketpair");
  }
  auto client = win::NewSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (!client) return common::Wrap(std::move(client).error(), "socketpair");
  SOCKET cs = AsSocket(client->fd());
  // The backlog completes a loopback connect before accept is called.
  if (connect(cs, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return win::LastSocketErr("socketpair");
  }
  sockaddr_in mine{};
  len = sizeof mine;
  if (getsockname(cs, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return win::LastSocketErr("socketpair");
  // A connection that got in before ours is closed and the next one taken;
  // ours is in the backlog already, so accept never waits for it.
  for (int tries = 0; tries < 16; ++tries) {
    sockaddr_in peer{};
    len = sizeof peer;
    auto server = win::OwnSocket(accept(ls, reinterpret_cast<sockaddr*>(&peer), &len), "socketpair");
    if (!server) return std::move(server).error();
    if (!sameAddress(peer, mine)) continue;
    SetHandleInformation(reinterpret_cast<HANDLE>(AsSocket(server->fd())), HANDLE_FLAG_INHERIT, 0);
    win::SetNoDelay(cs);
    win::SetNoDelay(AsSocket(server->fd()));
    return std::make_pair(std::move(*client), std::move(*server));
  }
  return common::Error("socketpair: other connections kept arriving on the loopback listener");
}

common::Status SetNonBlocking(int fd) { return win::SetBlocking(fd, false); }

common::Status SetKeepAlive(int fd) {
  BOOL one = TRUE;
  if (setsockopt(AsSocket(fd), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof one) != 0) {
    return win::LastSocketErr("keepalive");
  }
  return common::Ok();
}

// Windows' counterpart of TCP_USER_TIMEOUT is TCP_MAXRT: how long TCP
// retransmits unacknowledged data (and a connect's SYN) before it ends the
// connection. Windows does not document it as ending zero-window probing, so
// a peer that acknowledges probes but keeps its window closed is not ended
// by it. TCP_MAXRTMS takes milliseconds; older systems have only the
// seconds of TCP_MAXRT, rounded up here.
common::Status SetUserTimeout(int fd, std::chrono::milliseconds limit) {
  SOCKET s = AsSocket(fd);
  DWORD ms = static_cast<DWORD>(limit.count());
  if (setsockopt(s, IPPROTO_TCP, kTcpMaxRtMs, reinterpret_cast<const char*>(&ms), sizeof ms) == 0) return common::Ok();
  DWORD seconds = static_cast<DWORD>((limit.count() + 999) / 1000);
  if (setsockopt(s, IPPROTO_TCP, kTcpMaxRt, reinterpret_cast<const char*>(&seconds), sizeof seconds) != 0) {
    return win::LastSocketErr("user timeout");
  }
  return common::Ok();
}

// After the socket's own shutdown for reading, Linux reads end of data where
// Windows fails the recv with WSAESHUTDOWN; both read as end of data here.
IoResult ReadSome(int fd, std::span<std::uint8_t> buf) {
  for (;;) {
    int n = recv(AsSocket(fd), reinterpret_cast<char*>(buf.data()), clampLength(buf.size()), 0);
    if (n > 0) return {IoResult::Done, static_cast<std::size_t>(n), 0};
    if (n == 0) return {IoResult::Eof, 0, 0};
    int err = WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err == WSAEWOULDBLOCK) return {IoResult::WouldBlock, 0, 0};
    if (err == WSAESHUTDOWN) return {IoResult::Eof, 0, 0};
    return {IoResult::Failed, 0, win::ErrnoFromWindows(static_cast<unsigned long>(err))};
  }
}

// Windows sends no SIGPIPE, so nothing stands for Linux's MSG_NOSIGNAL.
IoResult WriteSome(int fd, std::span<const std::uint8_t> buf) {
  for (;;) {
    int n = send(AsSocket(fd), reinterpret_cast<const char*>(buf.data()), clampLength(buf.size()), 0);
    if (n >= 0) return {IoResult::Done, static_cast<std::size_t>(n), 0};
    int err = WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err == WSAEWOULDBLOCK) return {IoResult::WouldBlock, 0, 0};
    return {IoResult::Failed, 0, win::ErrnoFromWindows(static_cast<unsigned long>(err))};
  }
}

// Windows has no per-call MSG_DONTWAIT: the wait comes first, and a recv on
// a socket that select found readable does not block.
common::Result<std::size_t> Read(const common::Token& token, int fd, std::span<std::uint8_t> buf) {
  for (;;) {
    if (auto e = token.Err()) return *e;
    auto ready = WaitFd(token, fd, Ready::Read);
    if (!ready) return std::move(ready).error();
    int n = recv(AsSocket(fd), reinterpret_cast<char*>(buf.data()), clampLength(buf.size()), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    int err = WSAGetLastError();
    if (err == WSAEINTR || err == WSAEWOULDBLOCK) continue;
    if (err == WSAESHUTDOWN) return 0;
    return win::WindowsErr(static_cast<unsigned long>(err), "read");
  }
}

// Without MSG_DONTWAIT, a send on a blocking socket waits until all it was
// given is buffered, and a peer that stops reading holds it there for good.
// An overlapped send waits on an event instead, beside the token's, and one
// the token ends is cancelled. Every socket the program makes is overlapped
// (WSA_FLAG_OVERLAPPED), and an overlapped send ignores non-blocking mode.
common::Status WriteAll(const common::Token& token, int fd, std::span<const std::uint8_t> buf) {
  if (auto e = token.Err()) return *e;
  if (buf.empty()) return common::Ok();
  OwnedEvent sent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OwnedEvent stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!sent || !stop) return win::LastErr("write");
  HANDLE stopEvent = stop.get();
  common::Subscription sub = token.OnCancel([stopEvent] { SetEvent(stopEvent); });
  const SOCKET s = AsSocket(fd);
  common::Status result = common::Ok();
  std::size_t done = 0;
  while (done < buf.size()) {
    if (auto e = token.Err()) {
      result = *e;
      break;
    }
    WSABUF piece{};
    piece.buf = reinterpret_cast<char*>(const_cast<std::uint8_t*>(buf.data() + done));
    piece.len = static_cast<ULONG>(std::min<std::size_t>(buf.size() - done, 1 << 20));
    WSAOVERLAPPED ov{};
    ov.hEvent = sent.get();
    DWORD n = 0;
    if (WSASend(s, &piece, 1, &n, 0, &ov, nullptr) != 0) {
      int err = WSAGetLastError();
      if (err == WSAEWOULDBLOCK) {
        // Only a system short of room for more overlapped sends says this.
        auto ready = WaitFd(token, fd, Ready::Write);
        if (!ready) {
          result = std::move(ready).error();
          break;
        }
        continue;
      }
      if (err != WSA_IO_PENDING) {
        result = win::WindowsErr(static_cast<unsigned long>(err), "write");
        break;
      }
      std::optional<common::Clock::time_point> until = token.Deadline();
      DWORD wait = INFINITE;
      if (until) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - common::Clock::now()).count();
        wait = static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
      }
      HANDLE events[2] = {sent.get(), stopEvent};
      if (WaitForMultipleObjects(2, events, FALSE, wait) != WAIT_OBJECT_0) CancelIoEx(reinterpret_cast<HANDLE>(s), &ov);
      DWORD flags = 0;
      // Waits for the send to finish or its cancellation to land: the
      // system reads the buffer until then.
      if (!WSAGetOverlappedResult(s, &ov, &n, TRUE, &flags)) {
        int failed = WSAGetLastError();
        if (auto e = token.Err()) {
          result = *e;
        } else {
          result = win::WindowsErr(static_cast<unsigned long>(failed), "write");
        }
        break;
      }
    }
    done += n;
  }
  sub.Reset();
  return result;
}

void ShutdownWrite(int fd) { shutdown(AsSocket(fd), SD_SEND); }
// Linux's shutdown(SHUT_RDWR) also frees threads blocked in a recv or send on
// the socket; Windows' shutdown leaves a pending recv waiting and may leave a
// blocked send so, and the SSH loop counts on that release to get libssh out
// of a send that would never end. Cancelling the socket's pending I/O does
// it: a duplicate made by DupFd shares the socket's file object, so this
// reaches the I/O of every thread on the socket whichever number it is given.
void ShutdownBoth(int fd) {
  shutdown(AsSocket(fd), SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(AsSocket(fd)), nullptr);
}

// WSAPoll takes SOCKETs, wider than PollFd's int, so the set is copied; a
// negative fd is left out and reports nothing, as poll(2) does.
namespace {

// True while the socket's own sending side is open and not reset: a zero-byte
// send, which Winsock documents as a valid call, fails once this side was
// shut down or the peer reset the connection.
bool stillSends(SOCKET s) { return send(s, "", 0, 0) == 0; }

}  // namespace

// WSAPoll reports POLLHUP as soon as the peer shuts down its sending side,
// where poll(2) says so only when both directions are shut (a peer's close
// alone is readable end of data). The loop reads a hang-up as "nobody is
// left to read what we still send", so a socket that only the peer
// half-closed is told as poll(2) would: readable when reading was asked for,
// and otherwise left out of the next round rather than waking every round.
common::Result<int> Poll(std::span<PollFd> fds, int timeoutMs) {
  for (PollFd& f : fds) f.revents = 0;
  std::vector<bool> quiet(fds.size(), false);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int waitMs = timeoutMs;
    if (timeoutMs >= 0) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      waitMs = static_cast<int>(std::max<long long>(0, timeoutMs - spent.count()));
    }
    std::vector<WSAPOLLFD> set;
    std::vector<std::size_t> from;
    set.reserve(fds.size());
    from.reserve(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || quiet[i]) continue;
      WSAPOLLFD p{};
      p.fd = AsSocket(fds[i].fd);
      p.events = static_cast<short>(fds[i].events & (POLLIN | POLLOUT));
      set.push_back(p);
      from.push_back(i);
    }
    if (set.empty()) {
      Sleep(waitMs < 0 ? INFINITE : static_cast<DWORD>(waitMs));
      return 0;
    }
    int n = WSAPoll(set.data(), static_cast<ULONG>(set.size()), waitMs);
    if (n == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEINTR) return 0;
      return win::LastSocketErr("poll");
    }
    if (n == 0) return 0;
    int ready = 0;
    for (std::size_t k = 0; k < set.size(); ++k) {
      PollFd& f = fds[from[k]];
      short r = set[k].revents;
      if ((r & POLLHUP) && !(r & POLLERR) && stillSends(set[k].fd)) {
        r = static_cast<short>(r & ~POLLHUP);
        if (f.events & POLLIN) r = static_cast<short>(r | POLLIN);
        if (r == 0) quiet[from[k]] = true;
      }
      f.revents = r;
      if (r != 0) ++ready;
    }
    if (ready > 0 || waitMs == 0) return ready;
  }
}

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getpeername(AsSocket(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddressText(ss);
}

// Every listener is bound with SO_EXCLUSIVEADDRUSE and never SO_REUSEADDR:
// on Windows SO_REUSEADDR lets any other program bind the same port and take
// connections meant for us, and exclusive use refuses that program even when
// it asks for SO_REUSEADDR. Microsoft documents that an exclusive port cannot
// be bound again while connections accepted on it are still active; a
// connection that only lingers in TIME_WAIT does not hold the port, so a
// program that starts again gets its port back at once, which is what
// SO_REUSEADDR buys on Linux. Wine does the same (a test checks it).
common::Result<UniqueFd> ListenTCP(const std::string& host, int port) {
  if (auto s = win::StartWinsock(); !s) return std::move(s).error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return win::LookupErr(host, rc);
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, &freeaddrinfo);
  auto fd = win::NewSocket(list->ai_family, list->ai_socktype, list->ai_protocol);
  if (!fd) return std::move(fd).error();
  SOCKET s = AsSocket(fd->fd());
  BOOL one = TRUE;
  if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) != 0) {
    return win::LastSocketErr("setsockopt");
  }
  if (bind(s, list->ai_addr, static_cast<int>(list->ai_addrlen)) != 0) {
    int err = WSAGetLastError();
    // Windows says WSAEACCES for a port another socket holds exclusively or
    // the system keeps for itself (an excluded port range); to the caller
    // that is a busy port like any other.
    common::Error e = win::WindowsErr(static_cast<unsigned long>(err), "bind");
    if (err == WSAEACCES) return common::Error::Typed(common::ErrnoError{EADDRINUSE}, e.Message());
    return e;
  }
  if (listen(s, SOMAXCONN) != 0) return win::LastSocketErr("listen");
  if (auto r = win::SetBlocking(fd->fd(), false); !r) return std::move(r).error();
  return fd;
}

common::Result<UniqueFd> Accept(const common::Token& token, int listenerFd) {
  for (;;) {
    if (auto e = token.Err()) return *e;
    // Try first: under a burst of connections the listener is usually ready,
    // and a wait would cost a select and a wake-up socket per connection.
    SOCKET c = accept(AsSocket(listenerFd), nullptr, nullptr);
    if (c != INVALID_SOCKET) {
      auto fd = win::OwnSocket(c, "accept");
      if (!fd) return std::move(fd).error();
      // An accepted socket takes the listener's properties, non-blocking
      // mode included; the caller expects a blocking one. Inheritance is
      // cleared as well, not trusting it to come from the listener.
      SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
      if (auto r = win::SetBlocking(fd->fd(), true); !r) return std::move(r).error();
      return fd;
    }
    int err = WSAGetLastError();
    // A connection reset while in the backlog is the client's business,
    // not the listener's.
    if (err == WSAEINTR || err == WSAECONNRESET) continue;
    if (err != WSAEWOULDBLOCK) return win::WindowsErr(static_cast<unsigned long>(err), "accept");
    auto ready = WaitFd(token, listenerFd, Ready::Read);
    if (!ready) return std::move(ready).error();
  }
}

std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getsockname(AsSocket(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddressText(ss);
}

}  // namespace platform
