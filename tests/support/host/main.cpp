// zevrin-fixture-host: serves the test fixtures (sshd, ssh-agent, OpenSSH
// commands) to Windows test binaries running under Wine on this machine.
// scripts/run-windows-tests starts it with the secret in
// $ZEVRIN_FIXTURE_TOKEN; it listens on a free loopback port, writes that
// port to the file named by its only argument, and serves one session per
// connection until it is terminated.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/host/session.h"
#include "support/host_protocol.h"
#include "support/net.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zevrin-fixture-host PORT_FILE\n");
    return 2;
  }
  const char* token = std::getenv(support::host::kTokenVariable);
  if (token == nullptr || std::string(token).size() < 16) {
    std::fprintf(stderr, "zevrin-fixture-host: $%s must hold a secret of 16 characters or more\n",
                 support::host::kTokenVariable);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  support::Fd listener = support::ListenLoopback(0);
  if (!listener.valid()) {
    std::fprintf(stderr, "zevrin-fixture-host: cannot listen on loopback\n");
    return 1;
  }
  {
    // Written to a temporary name and renamed, so the harness never reads
    // half a number.
    std::string tmp = std::string(argv[1]) + ".tmp";
    std::ofstream(tmp) << support::LocalPort(listener.get()) << "\n";
    if (std::rename(tmp.c_str(), argv[1]) != 0) {
      std::perror("zevrin-fixture-host: write port file");
      return 1;
    }
  }
  for (;;) {
    pollfd p{listener.get(), POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return 1;
    int c = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Each session lives on its own thread until its test process goes;
    // the process ends only when the harness terminates it.
    std::thread([fd = c, secret = std::string(token)] {
      support::host::Session session(secret);
      session.Serve(support::Fd(fd));
    }).detach();
  }
}
