#include "platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

common::Status UniqueFd::Close() {
  int fd = Release();
  if (fd < 0) return common::Ok();
  // Linux releases the descriptor even when close reports an error, so it is
  // never retried (a retry could close a descriptor another thread just got).
  if (::close(fd) != 0 && errno != EINTR) return common::ErrnoErr(errno, "close");
  return common::Ok();
}

int DupFd(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace platform
