// Makes a test agent's Unix socket reachable from Windows test processes:
// a loopback TCP listener whose every connection, once it has presented the
// relay secret, is joined to a fresh connection to the agent's socket. The
// Windows side offers it to the program under test as a named pipe.
//
// Owner: the AgentRelay owns its accept thread, the listener, and one
// thread per relayed connection with both of its sockets; the destructor
// shuts every connection down and joins all threads.
#pragma once

#include <atomic>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/net.h"

namespace support::host {

class AgentRelay {
 public:
  // nullptr when it cannot listen.
  static std::unique_ptr<AgentRelay> Start(std::filesystem::path agentSocket);
  ~AgentRelay();
  AgentRelay(const AgentRelay&) = delete;
  AgentRelay& operator=(const AgentRelay&) = delete;

  int port() const { return port_; }
  const std::string& secret() const { return secret_; }

 private:
  struct Conn {
    Fd tcp;
    Fd agent;
    std::thread thread;
  };
  AgentRelay() = default;
  void run();
  void relay(Conn& c);

  std::filesystem::path agentSocket_;
  std::string secret_;
  int port_ = -1;
  Fd listener_;
  WakePipe wake_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::list<Conn> conns_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace support::host
