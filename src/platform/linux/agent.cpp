#include "platform/agent.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/wait.h"

namespace platform {
namespace {

common::Error unavailable() { return common::Error("SSH agent is not available"); }

}  // namespace

common::Result<Socket> DialSSHAgent(const common::Token& token) {
  const char* env = std::getenv("SSH_AUTH_SOCK");
  std::string path = env != nullptr ? env : "";
  sockaddr_un addr {};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return unavailable();
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());

  Socket sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return unavailable();
  auto [limited, cancel] = common::WithTimeout(token, kAgentDialTimeout);
  for (;;) {
    if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      // A Unix socket whose listen queue is full refuses at once instead of
      // waiting; try again shortly until the time is up.
      if (!common::Sleep(limited, std::chrono::milliseconds(20))) return unavailable();
      continue;
    }
    if (err != EINPROGRESS) return unavailable();
    auto ready = WaitFd(limited, sock.fd(), Ready::Write);
    if (!ready || !*ready) return unavailable();
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) return unavailable();
    break;
  }
  cancel();
  // The agent client does its own blocking reads and writes.
  int flags = ::fcntl(sock.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(sock.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return unavailable();
  return sock;
}

}  // namespace platform
