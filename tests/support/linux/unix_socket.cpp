#include "support/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace support {
namespace {

sockaddr_un unixAddress(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
  return addr;
}

}  // namespace

Fd BindUnix(const std::filesystem::path& path, std::optional<int> backlog) {
  Fd s(socket(AF_UNIX, SOCK_STREAM, 0));
  if (!s.valid()) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return s;
  }
  sockaddr_un addr = unixAddress(path);
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
    return Fd();
  }
  if (backlog && listen(s.get(), *backlog) != 0) {
    ADD_FAILURE() << "listen " << path << ": " << std::strerror(errno);
    return Fd();
  }
  return s;
}

Fd ConnectUnix(const std::filesystem::path& path) {
  Fd c(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
  if (!c.valid()) return c;
  sockaddr_un addr = unixAddress(path);
  if (connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  return c;
}

}  // namespace support
