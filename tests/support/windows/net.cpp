#include "support/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "support/windows/winsock.h"

namespace support {
namespace {

// Descriptors hold SOCKETs: Windows keeps socket handles within 32 bits.
SOCKET sock(int fd) { return static_cast<SOCKET>(fd); }
int fdOf(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void setNonblocking(int fd) {
  u_long on = 1;
  ioctlsocket(sock(fd), FIONBIO, &on);
}

}  // namespace

void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) ADD_FAILURE() << "WSAStartup failed";
  });
}

void Fd::reset(int fd) {
  if (fd_ >= 0) closesocket(sock(fd_));
  fd_ = fd;
}

int FindFreePort() {
  Fd s = ListenLoopback(0);
  return s.valid() ? LocalPort(s.get()) : -1;
}

Fd ListenLoopback(int port) {
  StartWinsock();
  Fd s(fdOf(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
  if (!s.valid()) return s;
  // SO_REUSEADDR on Windows would let another socket take the port from
  // under us; exclusive use is what a Linux listener gets by default.
  BOOL one = TRUE;
  setsockopt(sock(s.get()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr = loopback(port);
  if (bind(sock(s.get()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(sock(s.get()), SOMAXCONN) != 0) {
    return Fd();
  }
  setNonblocking(s.get());
  return s;
}

int LocalPort(int fd) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (getsockname(sock(fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

Fd ConnectLoopback(int port) {
  StartWinsock();
  Fd s(fdOf(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
  if (!s.valid()) return s;
  sockaddr_in addr = loopback(port);
  if (connect(sock(s.get()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  return s;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
    int n = send(sock(fd), data.data(), chunk, 0);
    if (n == SOCKET_ERROR) {
      if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
      WSAPOLLFD p{sock(fd), POLLWRNORM, 0};
      WSAPoll(&p, 1, 1000);
      continue;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

ReadResult ReadSome(int fd, std::chrono::milliseconds timeout, size_t max) {
  ReadResult r;
  WSAPOLLFD p{sock(fd), POLLRDNORM, 0};
  int rc = WSAPoll(&p, 1, static_cast<INT>(std::min<int64_t>(timeout.count(), INT32_MAX)));
  if (rc == 0) {
    r.outcome = ReadResult::Outcome::Timeout;
    return r;
  }
  if (rc < 0) return r;
  char buf[65536];
  int n = recv(sock(fd), buf, static_cast<int>(std::min(max, sizeof buf)), 0);
  if (n > 0) {
    r.outcome = ReadResult::Outcome::Data;
    r.data.assign(buf, static_cast<size_t>(n));
  } else if (n == 0) {
    r.outcome = ReadResult::Outcome::Eof;
  } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
    r.outcome = ReadResult::Outcome::Timeout;
  }
  return r;
}

std::optional<std::string> ReadExactly(int fd, size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  while (out.size() < n) {
    ReadResult r = ReadSome(fd, std::chrono::milliseconds(msLeft(deadline)), n - out.size());
    if (r.outcome == ReadResult::Outcome::Timeout && msLeft(deadline) > 0) continue;
    if (r.outcome != ReadResult::Outcome::Data) return std::nullopt;
    out += r.data;
  }
  return out;
}

std::optional<std::string> ReadToEof(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  for (;;) {
    ReadResult r = ReadSome(fd, std::chrono::milliseconds(msLeft(deadline)));
    if (r.outcome == ReadResult::Outcome::Eof) return out;
    if (r.outcome == ReadResult::Outcome::Timeout && msLeft(deadline) > 0) continue;
    if (r.outcome != ReadResult::Outcome::Data) return std::nullopt;
    out += r.data;
  }
}

// Windows has no pipe that WSAPoll can wait on, so the wake-up is a
// connected pair of loopback sockets.
WakePipe::WakePipe() {
  Fd listener = ListenLoopback(0);
  Fd writer = listener.valid() ? ConnectLoopback(LocalPort(listener.get())) : Fd();
  if (!writer.valid()) {
    ADD_FAILURE() << "wake pipe: cannot connect a loopback pair";
    return;
  }
  WSAPOLLFD p{sock(listener.get()), POLLRDNORM, 0};
  WSAPoll(&p, 1, 5000);
  Fd reader(fdOf(accept(sock(listener.get()), nullptr, nullptr)));
  if (!reader.valid()) {
    ADD_FAILURE() << "wake pipe: accept failed";
    return;
  }
  setNonblocking(reader.get());
  setNonblocking(writer.get());
  read_ = std::move(reader);
  write_ = std::move(writer);
}

void WakePipe::Notify() const {
  char c = 1;
  // A full buffer already holds a wake-up, so a failed send loses nothing.
  send(sock(write_.get()), &c, 1, 0);
}

void WakePipe::Drain() const {
  char buf[256];
  while (recv(sock(read_.get()), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace support
