#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/detached_call.h"
#include "platform/wait.h"
#include "platform/windows/error.h"
#include "platform/windows/socket.h"
#include "platform/windows/text.h"

namespace platform {
namespace {

using win::AsSocket;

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
  if (auto r = win::SetBlocking(fd->fd(), false); !r) return std::move(r).error();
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
  if (auto r = win::SetBlocking(fd->fd(), true); !r) return std::move(r).error();
  win::SetNoDelay(s);
  return fd;
}

using AddrList = std::unique_ptr<ADDRINFOW, decltype(&FreeAddrInfoW)>;

// GetAddrInfoW cannot be interrupted or given a time limit, so it runs on a
// detached thread (CallDetached) and a lookup that finishes late ends on its
// own. The wide call takes an internationalised name as it is; the narrow
// one would read it in the system's code page.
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

  struct Answer {
    int rc = 0;
    ADDRINFOW* list = nullptr;
  };
  auto answer = CallDetached<Answer>(
      token, until,
      [host, name = *wideHost, wideService, hints, hook = LookupHook()] {
        if (hook) hook(host);
        Answer a;
        a.rc = GetAddrInfoW(name.c_str(), wideService.c_str(), &hints, &a.list);
        return a;
      },
      [](Answer& a) {
        if (a.rc == 0) FreeAddrInfoW(a.list);
      },
      "lookup " + host);
  if (!answer) return std::move(answer).error();
  if (answer->rc != 0) return win::LookupErr(host, answer->rc);
  return AddrList(answer->list, &FreeAddrInfoW);
}

}  // namespace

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

}  // namespace platform
