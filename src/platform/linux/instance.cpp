#include "platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

// A note is one short line; anything longer was not written by this program.
constexpr size_t kMaxNote = 4096;

std::string readNote(int fd) {
  std::string text(kMaxNote, '\0');
  ssize_t n;
  do {
    n = ::pread(fd, text.data(), text.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return "";
  text.resize(static_cast<size_t>(n));
  // Only a whole line counts: the holder may be rewriting it just now.
  size_t end = text.find('\n');
  if (end == std::string::npos) return "";
  return text.substr(0, end);
}

}  // namespace

common::Result<InstanceLock> InstanceLock::Take(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return common::ErrnoErr(errno, "open \"" + path + "\"");
  InstanceLock lock;
  lock.fd_ = UniqueFd(fd);
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    if (errno != EWOULDBLOCK) return common::ErrnoErr(errno, "lock \"" + path + "\"");
    lock.holderNote_ = readNote(fd);
    lock.fd_ = UniqueFd();
    return lock;
  }
  lock.held_ = true;
  // A note left by a program that was killed names nothing any more.
  if (auto s = lock.SetNote(""); !s) return common::Wrap(std::move(s).error(), "\"" + path + "\"");
  return lock;
}

common::Status InstanceLock::SetNote(std::string_view note) {
  if (!held_) return common::Error("the instance lock is not held");
  if (::fchmod(fd_.fd(), 0600) != 0) return common::ErrnoErr(errno, "set the mode");
  if (::ftruncate(fd_.fd(), 0) != 0) return common::ErrnoErr(errno, "clear the note");
  if (note.empty()) return common::Ok();
  std::string line = std::string(note.substr(0, kMaxNote - 1)) + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::pwrite(fd_.fd(), line.data() + done, line.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::ErrnoErr(errno, "write the note");
    done += static_cast<size_t>(n);
  }
  return common::Ok();
}

}  // namespace platform
