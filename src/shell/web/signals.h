// Termination requests for browser mode, which has no window to close:
// SIGINT and SIGTERM end the program through one orderly shutdown.
#pragma once

namespace shell::web {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts
// afterwards; call it first thing in main.
void BlockTerminationSignals();
// Waits until SIGINT or SIGTERM arrives; returns the signal number.
int WaitForTerminationSignal();

}  // namespace shell::web
