#include <pthread.h>
#include <signal.h>

#include "shell/web/signals.h"

namespace shell::web {
namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void CatchTerminationRequests() {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that closes its connection must not end the program.
  signal(SIGPIPE, SIG_IGN);
}

void WaitForTerminationRequest() {
  sigset_t set = terminationSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

std::string_view TerminationRequestHelp() { return "SIGINT or SIGTERM disconnects every tunnel and ends the program."; }

}  // namespace shell::web
