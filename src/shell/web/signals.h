// Requests to end the program when it has no window to close: SIGINT and
// SIGTERM on Linux; Ctrl+C, Ctrl+Break, closing the console window, logging
// off and shutting down on Windows. Each ends the program through the one
// orderly shutdown of whichever shell runs.
#pragma once

#include <string_view>

namespace shell::web {

// Sets up the delivery of termination requests to WaitForTerminationRequest;
// call it first thing in main, before any thread starts (on Linux the
// signals are blocked in every thread, so that only the waiter takes them).
void CatchTerminationRequests();
// Waits until a termination request arrives.
void WaitForTerminationRequest();
// The usage text's sentence on how a termination request is made.
std::string_view TerminationRequestHelp();

}  // namespace shell::web
