// A TCP relay on 127.0.0.1 between a client under test and a real server,
// which a test can order to pass traffic, freeze every connection (held
// open, nothing forwarded either way, as when a network path goes silent),
// or cut every connection, to exercise keep-alives, timeouts and
// reconnects against real failures.
//
// Owner: the FaultProxy object owns one thread, which owns the listening
// socket and every relayed connection; other threads only post commands to
// it. The destructor stops and joins the thread, closing everything.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/net.h"

namespace support {

class FaultProxy {
 public:
  enum class CutStyle { Reset, Close };  // RST, or an orderly FIN

  // Listens on a free loopback port and relays each connection to
  // 127.0.0.1:targetPort; nullptr, with a test failure, when it cannot.
  static std::unique_ptr<FaultProxy> Start(int targetPort);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  int targetPort() const { return targetPort_; }

  // Each call returns once the relay thread has applied it.
  // Relays data (and resumes after Freeze, delivering what waited).
  void Pass();
  // Forwards nothing on any connection and accepts none: new connections
  // complete their handshake in the kernel's backlog and wait there, as
  // open connections do, until Pass.
  void Freeze();
  // Closes every live connection on both sides; later connections are
  // relayed (or held, when frozen) as before.
  void CutAll(CutStyle style = CutStyle::Reset);

  // Connections relayed now, and accepted since the start.
  size_t ConnectionCount() const { return live_.load(); }
  size_t AcceptedCount() const { return accepted_.load(); }
  // True once ConnectionCount() == n, polling until `timeout`.
  bool WaitForConnections(size_t n, std::chrono::milliseconds timeout) const;

 private:
  enum class Op { Pass, Freeze, CutReset, CutClose, Stop };
  struct Link;

  FaultProxy() = default;
  void post(Op op);
  void run();

  int port_ = -1;
  int targetPort_ = -1;
  Fd listener_;
  WakePipe wake_;
  std::atomic<size_t> live_{0};
  std::atomic<size_t> accepted_{0};

  std::mutex mu_;
  std::condition_variable applied_;
  std::vector<Op> pending_;  // guarded by mu_
  uint64_t posted_ = 0;      // guarded by mu_
  uint64_t done_ = 0;        // guarded by mu_
  bool finished_ = false;    // guarded by mu_; the relay thread has returned

  std::thread thread_;
};

}  // namespace support
