// Loopback socket helpers for the fixtures and for tests that talk raw TCP
// to a forward, the fault proxy or a service. Every address is 127.0.0.1;
// nothing here reaches beyond the machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// Owns one file descriptor and closes it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A loopback port nothing listened on a moment ago (bound to port 0, read
// back, released). Another process may take it before the caller does, so
// servers started on it retry with a fresh one when the bind fails.
int FindFreePort();

// A nonblocking listening socket on 127.0.0.1:port (0 picks a free port);
// invalid when the bind fails.
Fd ListenLoopback(int port = 0);
// The local port a socket is bound to, or -1.
int LocalPort(int fd);

// A blocking TCP connection to 127.0.0.1:port; invalid when refused.
Fd ConnectLoopback(int port);
// True once 127.0.0.1:port accepts a connection, polling until `timeout`.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

// Writes all of data (blocking socket); false on error.
bool SendAll(int fd, std::string_view data);

struct ReadResult {
  enum class Outcome { Data, Timeout, Eof, Error };
  Outcome outcome = Outcome::Error;
  std::string data;
};
// Waits up to `timeout` for something to read and returns what one read()
// of at most `max` bytes gives.
ReadResult ReadSome(int fd, std::chrono::milliseconds timeout, size_t max = 65536);
// Reads exactly n bytes, never more; nullopt on EOF, error or timeout (the
// deadline is for the whole read).
std::optional<std::string> ReadExactly(int fd, size_t n, std::chrono::milliseconds timeout);
// Reads until the peer closes; nullopt on error or timeout.
std::optional<std::string> ReadToEof(int fd, std::chrono::milliseconds timeout);

// A self-pipe that wakes a poll loop from another thread.
class WakePipe {
 public:
  WakePipe();
  int fd() const { return read_.get(); }
  void Notify() const;
  void Drain() const;

 private:
  Fd read_;
  Fd write_;
};

}  // namespace support
