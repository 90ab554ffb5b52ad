// Browser mode: the UI and the bridge's method table served over HTTP on the
// loopback interface, for machines without a native window and for testing
// the whole UI in a real browser. Only a page that knows the run's token (it
// travels in the address's fragment, which browsers never send) can call a
// method: every call carries it as a bearer token, must name this server in
// its Host header (no DNS rebinding) and must be a JSON body, which a page of
// another origin cannot send without a preflight that this server never
// grants.
//
// Owner: the Server owns its listening socket, the accept thread and the
// connection workers; Stop (or the destructor) ends and joins them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "app/app.h"
#include "common/result.h"

namespace shell::web {

struct Options {
  int port = 0;  // 0: a free port
};

// Connections served at once, each on a thread of its own. A browser opens at
// most six connections to one server, so this leaves room for a few tabs
// while a flood of connections costs a bounded number of threads.
inline constexpr size_t kConnectionWorkers = 32;
// Accepted connections that wait for a worker; past these the accept loop
// waits and the kernel's listen backlog holds the rest.
inline constexpr size_t kWaitingConnections = 256;

class Server {
 public:
  // Listens on 127.0.0.1 and serves app until Stop; app must outlive it. The
  // port is this server's alone: no other socket can bind it beside this one.
  static common::Result<std::unique_ptr<Server>> Start(app::App& app, Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const;
  const std::string& Token() const;
  // "http://127.0.0.1:PORT/#TOKEN": the page's address, the token included.
  std::string Address() const;
  // Stops accepting, ends the open connections and joins every thread.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The script that installs the bound object at window.zevrin.connect.App:
// one promise-returning function per reachable method, which rejects with the
// error's text as a plain string.
std::string BridgeScript();

// Path of the bridge script and the tag placed in the page's head for it.
inline constexpr const char* kBridgeScriptPath = "/assets/zevrin-bridge.js";

}  // namespace shell::web
