// Winsock behind the seam's int descriptors. The seam stores a SOCKET (or a
// file HANDLE) in an int: Windows keeps kernel handles, the Microsoft
// providers' sockets among them, significant in their low 32 bits so that
// 32- and 64-bit processes can share them, and -1 stands for none. Every
// socket the program makes goes through here, so Winsock is started once and
// no socket is ever inherited by a program the process starts.
#pragma once

#include <winsock2.h>

#include <string>

#include "common/result.h"
#include "platform/fd.h"

namespace platform::win {

// Starts Winsock 2.2 the first time it is called (from any thread); later
// calls return the first call's outcome. Winsock is never cleaned up: sockets
// may live until the process ends, and the system releases them then.
common::Status StartWinsock();

inline SOCKET AsSocket(int fd) { return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<unsigned int>(fd)); }

// Takes ownership of s as a UniqueFd; fails (closing s) when the value does
// not fit the seam's int, which the low-32-bit rule says never happens.
common::Result<UniqueFd> OwnSocket(SOCKET s, std::string_view context);

// A new non-inheritable TCP or UDP socket for the family.
common::Result<UniqueFd> NewSocket(int family, int type, int protocol);

// Sets or clears the socket's non-blocking mode (FIONBIO).
common::Status SetBlocking(int fd, bool blocking);
// Turns Nagle's delay off, as small requests and answers go both ways.
void SetNoDelay(SOCKET s);

// A failed name lookup, untyped as on Linux: it is not an errno.
common::Error LookupErr(const std::string& host, int rc);

}  // namespace platform::win
