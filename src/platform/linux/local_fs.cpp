#include "platform/local_fs.h"
#include "platform/linux/stat_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>

namespace platform {
namespace {

FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

std::int64_t msOf(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

struct timespec timespecOf(std::int64_t ms) {
  // Rounded down, also before 1970, as msOf reads it back.
  std::int64_t sec = ms / 1000, rest = ms % 1000;
  if (rest < 0) --sec, rest += 1000;
  return {static_cast<time_t>(sec), static_cast<long>(rest * 1000000)};
}

FileType typeOfDirent(unsigned char t) {
  switch (t) {
    case DT_REG: return FileType::Regular;
    case DT_DIR: return FileType::Directory;
    case DT_LNK: return FileType::Symlink;
    default: return FileType::Other;
  }
}

// Mount points in /proc/self/mounts write space, tab, newline and backslash
// as a backslash and three octal digits.
std::string unescapeMountPath(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool under(const std::string& path, const std::string& place) {
  return path == place || (path.size() > place.size() && path.compare(0, place.size(), place) == 0 &&
                           path[place.size()] == '/');
}

}  // namespace

FileInfo linuxfs::InfoOfStat(const struct stat& st) {
  FileInfo fi;
  fi.type = typeOf(st.st_mode);
  fi.size = static_cast<std::int64_t>(st.st_size);
  fi.modTimeMs = msOf(st.st_mtim);
  fi.accessTimeMs = msOf(st.st_atim);
  fi.device = static_cast<std::uint64_t>(st.st_dev);
  fi.inode = static_cast<std::uint64_t>(st.st_ino);
  fi.mode = static_cast<unsigned>(st.st_mode & 0777);
  return fi;
}

common::Status SetTimesNoFollow(const std::string& path, std::int64_t accessMs, std::int64_t modMs) {
  const struct timespec times[2] = {timespecOf(accessMs), timespecOf(modMs)};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return common::ErrnoErr(errno, "set times of " + path);
  }
  return common::Ok();
}

linuxfs::TimePair linuxfs::TimesOf(std::int64_t accessMs, std::int64_t modMs) {
  return {timespecOf(accessMs), timespecOf(modMs)};
}

common::Result<FileInfo> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return common::ErrnoErr(errno, "stat " + path);
  return linuxfs::InfoOfStat(st);
}

common::Result<FileInfo> LStatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return common::ErrnoErr(errno, "lstat " + path);
  return linuxfs::InfoOfStat(st);
}

common::Result<std::vector<DirEntry>> ReadDirInfo(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return common::ErrnoErr(errno, "open " + path);
  // fdopendir takes the descriptor over; closedir closes both.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return common::ErrnoErr(err, "open " + path);
  }
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* d = ::readdir(dir.get());
    if (d == nullptr) {
      if (errno != 0) return common::ErrnoErr(errno, "read folder " + path);
      break;
    }
    std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.name = std::string(name);
    e.type = typeOfDirent(d->d_type);
    struct stat st {};
    // Details relative to the open folder: no second walk of the path.
    if (::fstatat(::dirfd(dir.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.hasInfo = true;
      e.info = linuxfs::InfoOfStat(st);
      e.type = e.info.type;
    }
    out.push_back(std::move(e));
  }
  return out;
}

common::Status MakeDir(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return common::ErrnoErr(errno, "mkdir " + path);
  return common::Ok();
}

common::Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return common::Ok();
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return common::ErrnoErr(err, "rename " + from);
  // File systems without the flag: the best we can do is look first.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return common::ErrnoErr(EEXIST, "rename " + from);
  if (::rename(from.c_str(), to.c_str()) != 0) return common::ErrnoErr(errno, "rename " + from);
  return common::Ok();
}

common::Status RenameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return common::ErrnoErr(errno, "rename " + from);
  return common::Ok();
}

common::Status RemoveDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return common::ErrnoErr(errno, "remove " + path);
  return common::Ok();
}

common::Result<std::vector<std::string>> VolumeRoots() {
  std::vector<std::string> roots{"/"};
  std::ifstream mounts("/proc/self/mounts");
  if (!mounts) return roots;
  std::string line;
  std::vector<std::string> found;
  while (std::getline(mounts, line)) {
    // device, mount point, type, options, dump, pass
    size_t a = line.find(' ');
    if (a == std::string::npos) continue;
    size_t b = line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    std::string point = unescapeMountPath(line.substr(a + 1, b - a - 1));
    if (point.empty() || point[0] != '/') continue;
    if (!(under(point, "/media") || under(point, "/run/media") || under(point, "/mnt"))) continue;
    if (point == "/media" || point == "/run/media") continue;
    if (std::find(found.begin(), found.end(), point) == found.end()) found.push_back(point);
  }
  std::sort(found.begin(), found.end());
  roots.insert(roots.end(), found.begin(), found.end());
  return roots;
}

LocalNameRule NameRuleForLocalFiles() { return LocalNameRule::Posix; }

}  // namespace platform
