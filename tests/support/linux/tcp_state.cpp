#include "support/tcp_state.h"

#include <sys/ioctl.h>

#include <fstream>
#include <sstream>

namespace support {

std::optional<std::string> ProcNetTcp() {
  std::ifstream in("/proc/net/tcp");
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<size_t> ReadableBytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0) return std::nullopt;
  return static_cast<size_t>(queued);
}

}  // namespace support
