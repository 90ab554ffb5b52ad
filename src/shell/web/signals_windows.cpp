// Windows has no termination signals: the console delivers its control
// events to a handler that the system calls on a thread of its own.
#include <windows.h>

#include "shell/web/signals.h"

namespace shell::web {
namespace {

// Set once a request has come; manual-reset, so that every waiter sees it.
HANDLE requested = nullptr;

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(requested);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // For these Windows ends the process as soon as the handler returns
      // (or after its own grace of a few seconds), which would cut the
      // orderly shutdown short: this thread stays here until main has
      // finished and the process ends around it.
      SetEvent(requested);
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void CatchTerminationRequests() {
  requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void WaitForTerminationRequest() {
  if (requested == nullptr) CatchTerminationRequests();
  WaitForSingleObject(requested, INFINITE);
}

std::string_view TerminationRequestHelp() {
  return "Ctrl+C or Ctrl+Break in its console, closing the console window, logging off\n"
         "or shutting Windows down disconnects every tunnel and ends the program.";
}

}  // namespace shell::web
