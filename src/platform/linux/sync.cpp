#include "platform/sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

common::Result<UniqueFd> OpenSyncedFile(const std::string& path, OpenFor how, unsigned mode) {
  int flags = O_CLOEXEC;
  switch (how) {
    case OpenFor::ReadWriteCreate: flags |= O_RDWR | O_CREAT; break;
    case OpenFor::CreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
    case OpenFor::Append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return common::ErrnoErr(errno, "open " + path);
  UniqueFd owned(fd);
  // The umask may have taken bits away; a new temporary file gets exactly the
  // mode asked for, as it replaces a file with that mode.
  if (how == OpenFor::CreateNew && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    common::Error err = common::ErrnoErr(errno, "chmod " + path);
    // The exclusive create made this empty file; left behind, it would take
    // the name from the next attempt.
    (void)owned.Close();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return common::Error::WithCause(err.Message() + " (cleanup failed: " + common::ErrnoErr(errno).Message() + ")",
                                      std::move(err));
    }
    return err;
  }
  return owned;
}

common::Status WriteAllFd(const UniqueFd& fd, std::string_view data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.fd(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::ErrnoErr(errno, "write " + path);
    }
    // A write that takes nothing would otherwise loop for ever.
    if (n == 0) return common::ErrnoErr(EIO, "write " + path);
    done += static_cast<size_t>(n);
  }
  return common::Ok();
}

common::Status FlushFd(const UniqueFd& fd, const std::string& path) {
  if (::fsync(fd.fd()) != 0) return common::ErrnoErr(errno, "sync " + path);
  return common::Ok();
}

common::Status FlushDir(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return common::ErrnoErr(errno, "open " + path);
  UniqueFd owned(fd);
  if (::fsync(fd) != 0) return common::ErrnoErr(errno, "sync " + path);
  return owned.Close();
}

}  // namespace platform
