#include "support/tcp_state.h"

#include <winsock2.h>

#include "support/process.h"

namespace support {

// Wine's sockets are the Linux kernel's, so the Linux side's table lists
// them; Windows's own GetTcpTable2 has no send queue to read.
std::optional<std::string> ProcNetTcp() {
  CommandResult r = RunCommand({"cat", "/proc/net/tcp"});
  if (r.exitCode != 0) return std::nullopt;
  return r.out;
}

std::optional<size_t> ReadableBytes(int fd) {
  u_long queued = 0;
  if (ioctlsocket(static_cast<SOCKET>(fd), FIONREAD, &queued) != 0) return std::nullopt;
  return static_cast<size_t>(queued);
}

}  // namespace support
