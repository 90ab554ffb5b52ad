#include "platform/local_file.h"
#include "platform/linux/stat_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

common::Error notRegular(const std::string& path, bool link) {
  return common::Error::Typed(NotRegularFileError{link},
                              "open " + path + (link ? ": is a symbolic link" : ": not a regular file"));
}

}  // namespace

common::Result<std::unique_ptr<LocalFile>> LocalFile::OpenNoFollow(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer. The flag is taken off again once fstat has shown a regular file.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return notRegular(path, true);
    return common::ErrnoErr(err, "open " + path);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return common::ErrnoErr(err, "stat " + path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return notRegular(path, S_ISLNK(st.st_mode));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int err = errno;
    ::close(fd);
    return common::ErrnoErr(err, "open " + path);
  }
  return std::unique_ptr<LocalFile>(new LocalFile(fd, path, linuxfs::InfoOfStat(st), st.st_mode & 0777));
}

common::Result<std::unique_ptr<LocalFile>> LocalFile::CreateNew(const std::string& path, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                static_cast<mode_t>(mode & 0777));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return common::ErrnoErr(errno, "create " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    (void)::unlink(path.c_str());
    return common::ErrnoErr(err, "stat " + path);
  }
  return std::unique_ptr<LocalFile>(new LocalFile(fd, path, linuxfs::InfoOfStat(st), st.st_mode & 0777));
}

LocalFile::~LocalFile() { (void)Close(); }

bool LocalFile::enter() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return false;
  ++busy_;
  return true;
}

void LocalFile::leave() {
  std::lock_guard<std::mutex> g(mu_);
  if (--busy_ == 0 && closed_ && fd_ >= 0) {
    // Close came while this call was inside the system.
    ::close(fd_);
    fd_ = -1;
  }
}

common::Result<std::size_t> LocalFile::Read(std::span<std::uint8_t> out) {
  if (!enter()) return common::Error("read " + path_ + ": file is closed");
  ssize_t n;
  do {
    n = ::read(fd_, out.data(), out.size());
  } while (n < 0 && errno == EINTR);
  int err = errno;
  leave();
  if (n < 0) return common::ErrnoErr(err, "read " + path_);
  return static_cast<std::size_t>(n);
}

common::Result<std::size_t> LocalFile::Write(std::span<const std::uint8_t> data) {
  if (!enter()) return common::Error("write " + path_ + ": file is closed");
  ssize_t n;
  do {
    n = ::write(fd_, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  int err = errno;
  leave();
  if (n < 0) return common::ErrnoErr(err, "write " + path_);
  if (n == 0 && !data.empty()) return common::Error("write " + path_ + ": short write");
  return static_cast<std::size_t>(n);
}

common::Status LocalFile::Sync() {
  if (!enter()) return common::Error("sync " + path_ + ": file is closed");
  int r = ::fsync(fd_);
  int err = errno;
  leave();
  if (r != 0) return common::ErrnoErr(err, "sync " + path_);
  return common::Ok();
}

common::Result<FileInfo> LocalFile::Stat() {
  if (!enter()) return common::Error("stat " + path_ + ": file is closed");
  struct stat st {};
  int r = ::fstat(fd_, &st);
  int err = errno;
  leave();
  if (r != 0) return common::ErrnoErr(err, "stat " + path_);
  return linuxfs::InfoOfStat(st);
}

common::Status LocalFile::SetMode(unsigned mode) {
  if (!enter()) return common::Error("chmod " + path_ + ": file is closed");
  int r = ::fchmod(fd_, static_cast<mode_t>(mode & 0777));
  int err = errno;
  leave();
  if (r != 0) return common::ErrnoErr(err, "chmod " + path_);
  return common::Ok();
}

common::Status LocalFile::SetTimes(std::int64_t accessMs, std::int64_t modMs) {
  if (!enter()) return common::Error("set times of " + path_ + ": file is closed");
  const linuxfs::TimePair t = linuxfs::TimesOf(accessMs, modMs);
  const struct timespec times[2] = {t.access, t.mod};
  int r = ::futimens(fd_, times);
  int err = errno;
  leave();
  if (r != 0) return common::ErrnoErr(err, "set times of " + path_);
  return common::Ok();
}

common::Status LocalFile::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return closeResult_;
  closed_ = true;
  if (busy_ == 0 && fd_ >= 0) {
    // A failed close of a written file can mean lost data (NFS, quotas).
    if (::close(fd_) != 0 && errno != EINTR) closeResult_ = common::ErrnoErr(errno, "close " + path_);
    fd_ = -1;
  }
  return closeResult_;
}

}  // namespace platform
