#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/wait.h"
#include "platform/windows/error.h"
#include "platform/windows/socket.h"
#include "platform/windows/text.h"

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

common::Status setBlocking(int fd, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  if (ioctlsocket(AsSocket(fd), FIONBIO, &nonBlocking) != 0) return win::LastSocketErr("ioctlsocket");
  return common::Ok();
}

void setNoDelay(SOCKET s) {
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

bool isLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    return std::equal(a.s6_addr, a.s6_addr + 16, loopback.s6_addr);
  }
  return false;
}

// Windows answers a refused SYN (a reset) by sending the SYN again, twice by
// default, so a connect to a closed port fails only after about two seconds
// where Linux fails at once. On the loopback no SYN is ever lost, so there
// the retransmissions are turned off and a refused port fails at once; on
// a real network they stay, as a lost SYN must be sent again. Systems (and
// Wine) without the control keep their behaviour.
void noSynRetries(SOCKET s) {
  TCP_INITIAL_RTO_PARAMETERS rto{};
  rto.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
  rto.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
  DWORD out = 0;
  (void)WSAIoctl(s, SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0, &out, nullptr, nullptr);
}

// One connect attempt to one resolved address, within the deadline.
common::Result<UniqueFd> connectOne(const common::Token& token, const ADDRINFOW* ai,
                                    common::Clock::time_point until) {
  auto fd = win::NewSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (!fd) return std::move(fd).error();
  SOCKET s = AsSocket(fd->fd());
  if (isLoopback(ai->ai_addr)) noSynRetries(s);
  if (auto r = setBlocking(fd->fd(), false); !r) return std::move(r).error();
  if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return win::LastSocketErr("dial tcp");
    auto left = until - common::Clock::now();
    auto ready = WaitFd(token, fd->fd(), Ready::Write,
                        left > common::Clock::duration::zero() ? left : common::Clock::duration::zero());
    if (!ready) return std::move(ready).error();
    if (!*ready) return common::Error::Typed(common::ErrnoError{ETIMEDOUT}, "dial tcp: i/o timeout");
    int soerr = 0;
    int len = sizeof soerr;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) != 0) {
      return win::LastSocketErr("dial tcp");
    }
    if (soerr != 0) return win::WindowsErr(static_cast<unsigned long>(soerr), "dial tcp");
  }
  if (auto r = setBlocking(fd->fd(), true); !r) return std::move(r).error();
  setNoDelay(s);
  return fd;
}

using AddrList = std::unique_ptr<ADDRINFOW, decltype(&FreeAddrInfoW)>;

std::mutex lookupHookMu;
std::function<void(const std::string&)> lookupHook;  // lookupHookMu

// One name lookup, shared by the caller and the helper thread that runs it.
// Whoever comes last frees the answer: the caller takes it when it arrives
// in time; a helper that finds the caller gone frees it itself.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;          // mu
  bool abandoned = false;     // mu
  int rc = 0;                 // mu
  ADDRINFOW* list = nullptr;  // mu
};

common::Error lookupErr(const std::string& host, int rc) {
  // Untyped, as on Linux: a failed lookup is not an errno.
  return common::Error(win::WindowsErr(static_cast<unsigned long>(rc), "lookup " + host).Message());
}

// GetAddrInfoW cannot be interrupted or given a time limit, so it runs on a
// detached thread and the caller waits only as long as its token and
// deadline allow; a lookup that finishes late ends on its own. The wide call
// takes an internationalised name as it is; the narrow one would read it in
// the system's code page.
common::Result<AddrList> resolve(const common::Token& token, const std::string& host, const std::string& service,
                                 common::Clock::time_point until) {
  auto wideHost = win::Widen(host);
  if (!wideHost) return common::Wrap(std::move(wideHost).error(), "lookup " + host);
  std::wstring wideService(service.begin(), service.end());
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  ADDRINFOW* list = nullptr;
  if (GetAddrInfoW(wideHost->c_str(), wideService.c_str(), &hints, &list) == 0) return AddrList(list, &FreeAddrInfoW);
  hints.ai_flags = AI_NUMERICSERV;

  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> g(lookupHookMu);
    hook = lookupHook;
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, name = *wideHost, wideService, hints, hook] {
      if (hook) hook(host);
      ADDRINFOW* out = nullptr;
      int rc = GetAddrInfoW(name.c_str(), wideService.c_str(), &hints, &out);
      std::lock_guard<std::mutex> g(lookup->mu);
      if (lookup->abandoned) {
        if (rc == 0) FreeAddrInfoW(out);
        return;
      }
      lookup->rc = rc;
      lookup->list = rc == 0 ? out : nullptr;
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return common::ErrnoErr(e.code().value(), "lookup " + host);
  }

  auto [limited, cancel] = common::WithDeadline(token, until);
  std::unique_lock<std::mutex> lk(lookup->mu);
  common::Status waited = common::Wait(limited, lk, lookup->cv, [&] { return lookup->done; });
  if (!waited) {
    lookup->abandoned = true;
    lk.unlock();
    cancel();
    if (auto e = token.Err()) return *e;
    return common::Error::Typed(common::ErrnoError{ETIMEDOUT}, "lookup " + host + ": i/o timeout");
  }
  AddrList answer(lookup->list, &FreeAddrInfoW);
  lookup->list = nullptr;
  int rc = lookup->rc;
  lk.unlock();
  cancel();
  if (rc != 0) return lookupErr(host, rc);
  return answer;
}

// "host:port" of a socket address, or "" for a family other than IPv4/IPv6.
std::string addressText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  } else {
    return "";
  }
  return common::JoinHostPort(host, port);
}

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

void SetLookupHookForTesting(std::function<void(const std::string& host)> hook) {
  std::lock_guard<std::mutex> g(lookupHookMu);
  lookupHook = std::move(hook);
}

common::Result<UniqueFd> ConnectTCP(const common::Token& token, const std::string& host, int port,
                                    common::Clock::duration timeout) {
  if (auto e = token.Err()) return *e;
  if (auto s = win::StartWinsock(); !s) return std::move(s).error();
  auto until = common::Clock::now() + timeout;
  auto list = resolve(token, host, std::to_string(port), until);
  if (!list) return std::move(list).error();
  std::optional<common::Error> last;
  for (const ADDRINFOW* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
    auto fd = connectOne(token, ai, until);
    if (fd) return fd;
    last = std::move(fd).error();
    if (token.Done() || common::Clock::now() >= until) break;
  }
  return last ? *last : common::Error("dial tcp: no address");
}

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
    setNoDelay(cs);
    setNoDelay(AsSocket(server->fd()));
    return std::make_pair(std::move(*client), std::move(*server));
  }
  return common::Error("socketpair: other connections kept arriving on the loopback listener");
}

common::Status SetNonBlocking(int fd) { return setBlocking(fd, false); }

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
common::Result<int> Poll(std::span<PollFd> fds, int timeoutMs) {
  std::vector<WSAPOLLFD> set;
  std::vector<std::size_t> from;
  set.reserve(fds.size());
  from.reserve(fds.size());
  for (std::size_t i = 0; i < fds.size(); ++i) {
    fds[i].revents = 0;
    if (fds[i].fd < 0) continue;
    WSAPOLLFD p{};
    p.fd = AsSocket(fds[i].fd);
    p.events = static_cast<short>(fds[i].events & (POLLIN | POLLOUT));
    set.push_back(p);
    from.push_back(i);
  }
  if (set.empty()) {
    Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return 0;
  }
  int n = WSAPoll(set.data(), static_cast<ULONG>(set.size()), timeoutMs);
  if (n == SOCKET_ERROR) {
    if (WSAGetLastError() == WSAEINTR) return 0;
    return win::LastSocketErr("poll");
  }
  for (std::size_t k = 0; k < set.size(); ++k) fds[from[k]].revents = set[k].revents;
  return n;
}

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getpeername(AsSocket(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return addressText(ss);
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
  if (rc != 0) return lookupErr(host, rc);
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
  if (auto r = setBlocking(fd->fd(), false); !r) return std::move(r).error();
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
      if (auto r = setBlocking(fd->fd(), true); !r) return std::move(r).error();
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
  return addressText(ss);
}

}  // namespace platform
