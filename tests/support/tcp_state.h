// What the kernel knows about loopback TCP connections, as tests that
// measure buffered bytes or count connections read it. Linux answers from
// /proc/net/tcp and FIONREAD; on Windows (Wine) the counts that need the
// kernel's TCP table are not known and tests that need them skip.
#pragma once

#include <cstddef>
#include <optional>

namespace support {

// True where the two counts below are known (Linux).
bool TcpTableKnown();

// Bytes the socket from localPort to remotePort on 127.0.0.1 has sent or
// holds to send that its peer has not acknowledged; nullopt when no such
// socket is listed or the system does not tell.
std::optional<size_t> UnackedBytes(int localPort, int remotePort);

// Client-side connections to 127.0.0.1:port that are established now;
// nullopt where the system does not tell.
std::optional<size_t> EstablishedTo(int port);

// Bytes waiting to be read on the socket fd; nullopt on a failure.
std::optional<size_t> ReadableBytes(int fd);

}  // namespace support
