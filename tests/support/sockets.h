// The socket calls of the in-process servers (echo, HTTP, threaded server,
// fault proxy) in one form for POSIX sockets and Winsock, so those servers
// are the same code on Linux and in Windows tests. Descriptors are ints as
// in net.h; on Windows they hold SOCKETs.
#pragma once

#include <string>
#include <vector>

#include "support/net.h"

namespace support::sock {

// What to wait for and what happened, as poll(2) reports it.
inline constexpr short kIn = 0x1;
inline constexpr short kOut = 0x2;
inline constexpr short kErr = 0x4;
inline constexpr short kHup = 0x8;

struct PollItem {
  int fd;  // -1: skipped, revents stays 0
  short events;
  short revents = 0;
};

// Waits until an item is ready (timeoutMs -1: no limit). False on a failure
// other than an interruption, with the reason in LastError().
bool Poll(std::vector<PollItem>& items, int timeoutMs);

// The next waiting connection as a nonblocking socket; -1 when none waits.
int AcceptNonblocking(int listener);
// The next waiting connection as a blocking socket; -1 when none waits.
int AcceptBlocking(int listener);

// Results of RecvNow and SendNow besides a byte count (0 from RecvNow is the
// end of the stream).
inline constexpr long kAgain = -1;   // nothing to read, or no room, just now
inline constexpr long kFailed = -2;  // the connection is broken

// One recv without waiting.
long RecvNow(int fd, char* buf, size_t len);
// One blocking recv, retried when interrupted.
long RecvWait(int fd, char* buf, size_t len);
// One send without waiting; never raises SIGPIPE.
long SendNow(int fd, const char* buf, size_t len);

void ShutdownWrite(int fd);
void ShutdownBoth(int fd);
// Makes the close send RST instead of FIN (a zero linger).
void ResetOnClose(int fd);

// A nonblocking connect to 127.0.0.1:port. *pending is true while it is
// completing (poll for kOut, then PendingError); invalid when it failed.
Fd ConnectNonblocking(int port, bool* pending);
// The outcome of a completed nonblocking connect: 0, or an error code.
int PendingError(int fd);

// The text of the last socket error on this thread.
std::string LastError();

}  // namespace support::sock
