// Windows failures as the program's errors. The portable modules recognise a
// failure by its C errno value (ENOENT, EEXIST, EADDRINUSE...) in
// common::ErrnoError, so a Windows or Winsock code is carried as the errno
// value that means the same; the text is the system's own description of the
// original code, so the user reads what Windows said.
#pragma once

#include <string_view>

#include "common/error.h"

namespace platform::win {

// The errno value for a Win32 error code (GetLastError) or a Winsock code
// (WSAGetLastError); EIO for a code with no counterpart.
int ErrnoFromWindows(unsigned long code);

// "context: <system text>" carrying ErrnoError{ErrnoFromWindows(code)}.
common::Error WindowsErr(unsigned long code, std::string_view context);
// The same for GetLastError() and WSAGetLastError(), read at once.
common::Error LastErr(std::string_view context);
common::Error LastSocketErr(std::string_view context);

}  // namespace platform::win
