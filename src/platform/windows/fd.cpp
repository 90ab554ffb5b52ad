#include "platform/fd.h"

#include <winsock2.h>
#include <windows.h>

#include "platform/windows/error.h"
#include "platform/windows/socket.h"

namespace platform {

namespace {

// Asking a handle for its socket type is the one test that Windows and Wine
// both answer alike: WSAENOTSOCK for anything but a socket.
bool isSocket(int fd) {
  if (!win::StartWinsock()) return false;
  int type = 0;
  int len = sizeof type;
  return getsockopt(win::AsSocket(fd), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

}  // namespace

common::Status UniqueFd::Close() {
  int fd = Release();
  if (fd < 0) return common::Ok();
  // The descriptor is a socket or a file handle and nothing records which:
  // Winsock answers WSAENOTSOCK for a handle that is not one of its sockets
  // (and WSANOTINITIALISED before the first socket was ever made).
  if (closesocket(win::AsSocket(fd)) == 0) return common::Ok();
  int err = WSAGetLastError();
  if (err != WSAENOTSOCK && err != WSANOTINITIALISED) return win::WindowsErr(static_cast<unsigned long>(err), "close");
  if (!CloseHandle(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(fd)))) return win::LastErr("close");
  return common::Ok();
}

int DupFd(int fd) {
  if (fd < 0) return -1;
  if (isSocket(fd)) {
    // A duplicate made this way shares the socket itself, as dup(2) does on
    // Linux: a shutdown through either one ends the connection for both, and
    // the connection stays until the last of them is closed.
    WSAPROTOCOL_INFOW info{};
    if (WSADuplicateSocketW(win::AsSocket(fd), GetCurrentProcessId(), &info) != 0) return -1;
    SOCKET dup = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    auto owned = win::OwnSocket(dup, "duplicate");
    return owned ? owned->Release() : -1;
  }
  HANDLE out = nullptr;
  HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, reinterpret_cast<HANDLE>(static_cast<INT_PTR>(fd)), self, &out, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return -1;
  }
  INT_PTR value = reinterpret_cast<INT_PTR>(out);
  if (value < 0 || value > INT_MAX) {
    CloseHandle(out);
    return -1;
  }
  return static_cast<int>(value);
}

}  // namespace platform
