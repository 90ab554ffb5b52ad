// A loopback server that runs a handler on a thread of its own for each
// accepted connection, for tests whose peers behave in ways a poll loop
// would make awkward: count an upload and answer at its end, hold a
// connection open without a word, send a reply and then stay silent.
//
// Owner: the ThreadedServer owns its accept thread, the listening socket,
// and every connection thread with its socket. The destructor shuts every
// connection down (so blocked handlers return) and joins all threads.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "support/net.h"

namespace support {

class ThreadedServer {
 public:
  // The handler gets the connection's blocking socket and a flag that turns
  // true when the server stops; it returns when it is done with the socket.
  using Handler = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  // nullptr, with a test failure, when it cannot listen.
  static std::unique_ptr<ThreadedServer> Start(Handler handler);
  ~ThreadedServer();
  ThreadedServer(const ThreadedServer&) = delete;
  ThreadedServer& operator=(const ThreadedServer&) = delete;

  int port() const { return port_; }
  size_t AcceptedCount() const { return accepted_.load(); }

  // Reads until the peer's end-of-data, then answers with the number of
  // bytes read, in decimal, and closes.
  static void CountUpload(int fd, const std::atomic<bool>& stopping);
  // Keeps the connection open, reading and dropping anything that comes,
  // until the server stops.
  static void HoldOpen(int fd, const std::atomic<bool>& stopping);

 private:
  struct Conn {
    Fd fd;
    std::thread thread;
  };
  ThreadedServer() = default;
  void run();

  Handler handler_;
  int port_ = -1;
  Fd listener_;
  WakePipe wake_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::mutex mu_;
  std::list<Conn> conns_;  // guarded by mu_
  std::thread thread_;
};

// 8-byte blocks holding their own index, little-endian: a stream whose every
// prefix can be checked to be a prefix of it.
std::string CountingPattern(size_t bytes);
// True when data is a prefix of CountingPattern(n) for some n.
bool IsCountingPrefix(const std::string& data);

}  // namespace support
