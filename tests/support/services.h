// Small loopback services for forwarding tests to reach: an echo server, an
// HTTP server that answers every request the same way, and a port where
// nothing listens.
//
// Owner: each server object owns one thread, which owns the listening
// socket and every accepted connection; the destructor stops and joins it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "support/net.h"

namespace support {

// Echoes every byte back on each of any number of concurrent connections.
// When a client shuts down its sending side the server finishes echoing
// what it got and then closes, so a client can send, half-close and read
// to EOF.
class EchoServer {
 public:
  // nullptr, with a test failure, when it cannot listen.
  static std::unique_ptr<EchoServer> Start();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  int port() const { return port_; }
  size_t ConnectionCount() const { return live_.load(); }
  size_t AcceptedCount() const { return accepted_.load(); }

 private:
  EchoServer() = default;
  void run();

  int port_ = -1;
  Fd listener_;
  WakePipe wake_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> live_{0};
  std::atomic<size_t> accepted_{0};
  std::thread thread_;
};

// Answers each request (any method, any path) with "200 OK", the fixed
// body, Content-Length and "Connection: close", then closes.
class HttpServer {
 public:
  static constexpr const char* kDefaultBody = "zevrin-test-ok";

  static std::unique_ptr<HttpServer> Start(std::string body = kDefaultBody);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  const std::string& body() const { return body_; }
  size_t RequestCount() const { return requests_.load(); }

 private:
  HttpServer() = default;
  void run();

  int port_ = -1;
  std::string body_;
  Fd listener_;
  WakePipe wake_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> requests_{0};
  std::thread thread_;
};

// A loopback port where nothing listens: connecting to it is refused.
int ClosedPort();

}  // namespace support
