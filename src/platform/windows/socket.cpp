#include "platform/windows/socket.h"

#include <ws2tcpip.h>

#include <climits>

#include "platform/windows/error.h"

namespace platform::win {

common::Status StartWinsock() {
  // A function-local static is initialised once even when threads race to it.
  static const int started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return WindowsErr(static_cast<unsigned long>(started), "start Winsock");
  return common::Ok();
}

common::Result<UniqueFd> OwnSocket(SOCKET s, std::string_view context) {
  if (s == INVALID_SOCKET) return LastSocketErr(context);
  if (s > static_cast<SOCKET>(INT_MAX)) {
    closesocket(s);
    return common::Error(std::string(context) + ": the socket handle does not fit a descriptor");
  }
  return UniqueFd(static_cast<int>(s));
}

common::Result<UniqueFd> NewSocket(int family, int type, int protocol) {
  if (auto s = StartWinsock(); !s) return std::move(s).error();
  // WSA_FLAG_OVERLAPPED keeps what socket() would give; the inheritance flag
  // makes the handle private from its first moment, so a program started by
  // another thread meanwhile cannot get it.
  return OwnSocket(WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT),
                   "socket");
}

common::Status SetBlocking(int fd, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  if (ioctlsocket(AsSocket(fd), FIONBIO, &nonBlocking) != 0) return LastSocketErr("ioctlsocket");
  return common::Ok();
}

void SetNoDelay(SOCKET s) {
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

common::Error LookupErr(const std::string& host, int rc) {
  return common::Error(WindowsErr(static_cast<unsigned long>(rc), "lookup " + host).Message());
}

}  // namespace platform::win
