#include "platform/wait.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/windows/error.h"
#include "platform/windows/socket.h"

namespace platform {
namespace {

// A UDP socket on the loopback connected to itself, so that the token's
// callback can wake a select() by sending it one byte. Being connected, it
// takes datagrams only from its own address: no other program can wake it.
// It plays the part of Linux's eventfd; Windows' select watches sockets only.
common::Result<UniqueFd> wakeSocket() {
  auto sock = win::NewSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (!sock) return std::move(sock).error();
  SOCKET s = win::AsSocket(sock->fd());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return win::LastSocketErr("wake-up socket");
  }
  return sock;
}

}  // namespace

common::Result<bool> WaitFd(const common::Token& token, int fd, Ready what,
                            std::optional<common::Clock::duration> timeout) {
  if (auto e = token.Err()) return *e;
  auto wake = wakeSocket();
  if (!wake) return std::move(wake).error();
  const SOCKET w = win::AsSocket(wake->fd());
  const SOCKET s = win::AsSocket(fd);
  common::Subscription sub = token.OnCancel([w] {
    const char one = 1;
    (void)send(w, &one, 1, 0);
  });
  std::optional<common::Clock::time_point> until = token.Deadline();
  if (timeout) {
    auto t = common::Clock::now() + *timeout;
    if (!until || t < *until) until = t;
  }
  common::Result<bool> result = false;
  for (;;) {
    if (auto e = token.Err()) {
      result = *e;
      break;
    }
    timeval tv{};
    timeval* limit = nullptr;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - common::Clock::now()).count();
      if (left <= 0) {
        result = token.Err() ? common::Result<bool>(*token.Err()) : common::Result<bool>(false);
        break;
      }
      if (left > 1000000) left = 1000000;
      tv.tv_sec = static_cast<long>(left / 1000);
      tv.tv_usec = static_cast<long>((left % 1000) * 1000);
      limit = &tv;
    }
    // select rather than WSAPoll: a connect that fails is reported in the
    // exception set on every Windows 10, where WSAPoll before version 2004
    // never reported it. The exception set also stands in for poll's
    // POLLERR, which poll reports whatever was asked.
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, what == Ready::Read ? &readable : &writable);
    FD_SET(s, &failed);
    FD_SET(w, &readable);
    int n = select(0, &readable, &writable, &failed, limit);
    if (n == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEINTR) continue;
      result = win::LastSocketErr("select");
      break;
    }
    if (FD_ISSET(s, &readable) || FD_ISSET(s, &writable) || FD_ISSET(s, &failed)) {
      result = true;
      break;
    }
    if (FD_ISSET(w, &readable)) {
      char drain[16];
      (void)recv(w, drain, sizeof drain, 0);
    }
  }
  // The callback may be sending on w right now; Reset waits for it before
  // the wake-up socket is closed.
  sub.Reset();
  return result;
}

}  // namespace platform
