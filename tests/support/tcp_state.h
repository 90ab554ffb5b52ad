// What the kernel knows about loopback TCP connections, as tests that
// measure buffered bytes or count connections read it: the Linux kernel's
// table (under Wine, read on the Linux side, whose kernel carries Wine's
// sockets) and FIONREAD.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace support {

// The text of the Linux kernel's /proc/net/tcp; nullopt when unreadable.
std::optional<std::string> ProcNetTcp();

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
