#include "support/tcp_state.h"

#include <winsock2.h>

namespace support {

// Windows's TCP table (GetTcpTable2) lists no send queue; the connection
// count is left unknown too, so both tests that need them skip here.
bool TcpTableKnown() { return false; }

std::optional<size_t> UnackedBytes(int, int) { return std::nullopt; }

std::optional<size_t> EstablishedTo(int) { return std::nullopt; }

std::optional<size_t> ReadableBytes(int fd) {
  u_long queued = 0;
  if (ioctlsocket(static_cast<SOCKET>(fd), FIONREAD, &queued) != 0) return std::nullopt;
  return static_cast<size_t>(queued);
}

}  // namespace support
