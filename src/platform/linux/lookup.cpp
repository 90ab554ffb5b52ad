#include "platform/lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"

namespace platform {
namespace {

bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

common::Result<EntryInfo> LookupNoFollow(const std::string& path) {
  if (hasNul(path)) return common::ErrnoErr(EINVAL, "lstat " + path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return common::ErrnoErr(errno, "lstat " + path);
  EntryInfo info;
  info.size = static_cast<long long>(st.st_size);
  if (S_ISLNK(st.st_mode)) {
    info.kind = EntryKind::Link;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = EntryKind::Folder;
  } else if (S_ISREG(st.st_mode)) {
    info.kind = EntryKind::File;
  }
  return info;
}

common::Result<std::string> ReadRegularFile(const std::string& path, long long maxBytes) {
  if (hasNul(path)) return common::ErrnoErr(EINVAL, "open " + path);
  // O_NONBLOCK keeps a FIFO swapped in after a check from blocking the open;
  // it is then refused as not a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return common::ErrnoErr(errno, "open " + path);
  struct stat st {};
  if (::fstat(fd.fd(), &st) != 0) return common::ErrnoErr(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) return common::Error(path + " is not a regular file");
  if (st.st_size > maxBytes) return common::Error(path + " is too large");
  std::string out;
  out.resize(static_cast<size_t>(maxBytes) + 1);
  size_t got = 0;
  // One byte more than allowed is asked for, so a file that grew after the
  // size check is still caught.
  while (got < out.size()) {
    ssize_t n = ::read(fd.fd(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::ErrnoErr(errno, "read " + path);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > static_cast<size_t>(maxBytes)) return common::Error(path + " is too large");
  out.resize(got);
  return out;
}

common::Status RemoveFile(const std::string& path) {
  if (hasNul(path)) return common::ErrnoErr(EINVAL, "remove " + path);
  if (::unlink(path.c_str()) != 0) return common::ErrnoErr(errno, "remove " + path);
  return common::Ok();
}

common::Status SetFolderMode(const std::string& path, unsigned mode) {
  if (hasNul(path)) return common::ErrnoErr(EINVAL, "chmod " + path);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return common::ErrnoErr(errno, "chmod " + path);
  if (::fchmod(fd.fd(), static_cast<mode_t>(mode)) != 0) return common::ErrnoErr(errno, "chmod " + path);
  return common::Ok();
}

}  // namespace platform
