// Sockets for the portable modules: TCP connect with a time limit and a
// cancellation token, local stream pairs, non-blocking reads and writes,
// half-close. Poll flag values are exported here so the portable SSH loop can
// register descriptors without including OS headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "common/cancel.h"
#include "common/result.h"
#include "platform/fd.h"

namespace platform {

extern const short kPollIn;
extern const short kPollOut;
extern const short kPollErr;
extern const short kPollHup;

// Connects to host:port (the host as a name or a literal, IPv6 without
// brackets) within timeout; the token can cut it short. The time-out and the
// token bound the name lookup as well as the connect; a literal address is
// never looked up. The socket comes back blocking, close-on-exec, with
// TCP_NODELAY set.
common::Result<UniqueFd> ConnectTCP(const common::Token& token, const std::string& host, int port,
                                    common::Clock::duration timeout);

// For tests only: runs before every name lookup, on the thread that performs
// it, so a test can hold a lookup the way a slow resolver would. An empty
// function removes it.
void SetLookupHookForTesting(std::function<void(const std::string& host)> hook);

// A connected pair of local stream sockets (both close-on-exec, blocking). On
// Windows a loopback TCP connection that only this process can have made.
common::Result<std::pair<UniqueFd, UniqueFd>> StreamPair();

common::Status SetNonBlocking(int fd);
common::Status SetKeepAlive(int fd);
// Ends the connection when data sent stays unacknowledged for `limit`
// (TCP_USER_TIMEOUT), zero-window probes included. Windows' TCP_MAXRT is
// documented for retransmissions only, not for zero-window probes.
common::Status SetUserTimeout(int fd, std::chrono::milliseconds limit);

// Outcome of a non-blocking read or write.
struct IoResult {
  enum Kind { Done, WouldBlock, Eof, Failed } kind = Done;
  std::size_t n = 0;  // bytes moved when Done
  int err = 0;        // errno when Failed
};
IoResult ReadSome(int fd, std::span<std::uint8_t> buf);
IoResult WriteSome(int fd, std::span<const std::uint8_t> buf);

// Blocking whole reads and writes with a token; Read returns 0 at end of data.
common::Result<std::size_t> Read(const common::Token& token, int fd, std::span<std::uint8_t> buf);
common::Status WriteAll(const common::Token& token, int fd, std::span<const std::uint8_t> buf);

void ShutdownWrite(int fd);
void ShutdownBoth(int fd);

struct PollFd {
  int fd = -1;
  short events = 0;
  short revents = 0;
};
// poll(2) over fds; timeoutMs < 0 waits without limit. Returns the number of
// ready descriptors (0 on time-out); EINTR counts as 0.
common::Result<int> Poll(std::span<PollFd> fds, int timeoutMs);

// "host:port" of the socket's peer, or "" when it has none.
std::string PeerAddress(int fd);

// A listening TCP socket on host:port (a numeric address; IPv6 without
// brackets), close-on-exec and non-blocking, with SO_REUSEADDR so that a port
// whose earlier connections linger in TIME_WAIT can be bound again at once
// (on Windows SO_EXCLUSIVEADDRUSE instead, which allows that as well and
// keeps other programs off the port).
// A failure carries common::ErrnoError (EADDRINUSE for a busy port).
common::Result<UniqueFd> ListenTCP(const std::string& host, int port);

// The next connection on a listener made by ListenTCP, as a blocking,
// close-on-exec socket. Waits until one arrives or the token is done (its
// error then); any other failure is returned as it is.
common::Result<UniqueFd> Accept(const common::Token& token, int listenerFd);

// "host:port" the socket is bound to, or "" when it is not.
std::string LocalAddress(int fd);

}  // namespace platform
