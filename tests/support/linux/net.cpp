#include "support/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>

namespace support {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int FindFreePort() {
  Fd s = ListenLoopback(0);
  return s.valid() ? LocalPort(s.get()) : -1;
}

Fd ListenLoopback(int port) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.valid()) return s;
  int one = 1;
  setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s.get(), SOMAXCONN) != 0) {
    return Fd();
  }
  return s;
}

int LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

Fd ConnectLoopback(int port) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return s;
  sockaddr_in addr = loopback(port);
  int rc;
  do {
    rc = connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fd();
  return s;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

ReadResult ReadSome(int fd, std::chrono::milliseconds timeout, size_t max) {
  ReadResult r;
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) {
    r.outcome = ReadResult::Outcome::Timeout;
    return r;
  }
  if (rc < 0) return r;
  char buf[65536];
  ssize_t n;
  do {
    n = recv(fd, buf, std::min(max, sizeof buf), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    r.outcome = ReadResult::Outcome::Data;
    r.data.assign(buf, static_cast<size_t>(n));
  } else if (n == 0) {
    r.outcome = ReadResult::Outcome::Eof;
  }
  return r;
}

std::optional<std::string> ReadExactly(int fd, size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  while (out.size() < n) {
    ReadResult r = ReadSome(fd, std::chrono::milliseconds(msLeft(deadline)), n - out.size());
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
    if (r.outcome != ReadResult::Outcome::Data) return std::nullopt;
    out += r.data;
  }
}

WakePipe::WakePipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  read_.reset(p[0]);
  write_.reset(p[1]);
}

void WakePipe::Notify() const {
  char c = 1;
  // A full pipe already holds a wake-up, so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = write(write_.get(), &c, 1);
}

void WakePipe::Drain() const {
  char buf[256];
  while (read(read_.get(), buf, sizeof buf) > 0) {
  }
}

}  // namespace support
