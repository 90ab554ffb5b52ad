// A named-pipe server in the test process that joins every client of the
// pipe to a fresh loopback TCP connection (opened with a secret first): how
// the Windows tests offer the Linux ssh-agent, which the fixture host makes
// reachable over TCP, at a pipe name as Windows' own OpenSSH agent is.
//
// Owner: the PipeRelay owns its accept thread, the pipe instance waiting
// for a client, and two threads per connected client with the client's
// pipe handle and socket. The destructor signals the stop event, shuts the
// sockets down, cancels pending pipe I/O and joins every thread.
#pragma once

#include <windows.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace support {

class PipeRelay {
 public:
  // Creates the first pipe instance before returning, so a client may
  // connect at once; nullptr, with a test failure, when it cannot.
  static std::unique_ptr<PipeRelay> Start(std::wstring pipeName, int port, std::string secret);
  ~PipeRelay();
  PipeRelay(const PipeRelay&) = delete;
  PipeRelay& operator=(const PipeRelay&) = delete;

 private:
  struct Conn {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    int sock = -1;
    std::thread toSocket;
    std::thread toPipe;
  };
  PipeRelay() = default;
  HANDLE newInstance() const;
  void run(HANDLE first);
  void serve(HANDLE pipe);
  void pipeToSocket(Conn& c);
  void socketToPipe(Conn& c);

  std::wstring name_;
  int port_ = -1;
  std::string secret_;
  HANDLE stop_ = nullptr;  // manual-reset event
  std::mutex mu_;
  std::list<Conn> conns_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace support
