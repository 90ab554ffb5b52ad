#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/text.h"
#include "platform/fd.h"
#include "platform/random.h"
#include "platform/sync.h"

namespace platform {
namespace {

std::string parentDir(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? std::string(".") : dir;
}

}  // namespace

common::Status MakeDirs(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return common::Ok();
    return common::ErrnoErr(ENOTDIR, "mkdir " + path);
  }
  std::string parent = std::filesystem::path(path).parent_path().string();
  // Trailing separators give a parent equal to the path itself; stop there.
  if (!parent.empty() && parent != path) {
    if (auto s = MakeDirs(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Someone else may have made it between the stat and the mkdir.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return common::Ok();
    return common::ErrnoErr(err, "mkdir " + path);
  }
  return common::Ok();
}

common::Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return common::ErrnoErr(errno, "open " + path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::ErrnoErr(errno, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool IsNotExist(const common::Error& err) {
  const common::ErrnoError* e = err.Find<common::ErrnoError>();
  return e != nullptr && e->code == ENOENT;
}

common::Status ReplaceFileAtomic(const std::string& path, std::string_view data, std::string_view tempPrefix,
                                 std::string_view tempSuffix) {
  const std::string dir = parentDir(path);
  std::string tmp;
  UniqueFd fd;
  // A name that is taken (by a file left from a crash, or by someone else) is
  // never reused: the random part is drawn again.
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    auto part = RandomHex(8);
    if (!part) return common::Wrap(std::move(part).error(), "create temporary file");
    tmp = dir + "/" + std::string(tempPrefix) + *part + std::string(tempSuffix);
    fd = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return common::ErrnoErr(errno, "open " + tmp);
  }
  if (!fd) return common::ErrnoErr(EEXIST, "open " + tmp);

  auto fail = [&](common::Error err) -> common::Status {
    (void)fd.Close();
    ::unlink(tmp.c_str());
    return err;
  };
  // The umask may have narrowed the mode at creation; the file is owner-only
  // either way, but say so explicitly.
  if (::fchmod(fd.fd(), 0600) != 0) return fail(common::ErrnoErr(errno, "chmod " + tmp));
  if (auto s = WriteAllFd(fd, data, tmp); !s) return fail(std::move(s).error());
  // Without this flush a power loss after the renames can leave an empty or
  // torn file under the final name, with the previous copy already gone.
  if (::fsync(fd.fd()) != 0) return fail(common::ErrnoErr(errno, "sync " + tmp));
  if (auto s = fd.Close(); !s) return fail(common::Wrap(std::move(s).error(), tmp));

  const std::string bak = path + ".bak";
  ::unlink(bak.c_str());
  struct stat st {};
  bool moved = false;
  // A folder at path was never written here; moving it aside and deleting it
  // as the old copy would destroy it, so the final rename is left to refuse.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    // The previous copy becomes ".bak" through a second name rather than a
    // rename, so a file stays under path the whole time: a crash between two
    // renames would leave none, and the next start would take that for a
    // first start and write an empty file over everything.
    if (::link(path.c_str(), bak.c_str()) != 0) {
      int err = errno;
      // File systems without hard links keep the old way.
      if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EXDEV && err != EMLINK) {
        return fail(common::ErrnoErr(err, "link " + path + " " + bak));
      }
      if (::rename(path.c_str(), bak.c_str()) != 0) {
        return fail(common::ErrnoErr(errno, "rename " + path + " " + bak));
      }
      moved = true;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    // The old file is still under path, or is put back there.
    if (moved) {
      ::rename(bak.c_str(), path.c_str());
    } else {
      ::unlink(bak.c_str());
    }
    return fail(common::ErrnoErr(err, "rename " + tmp + " " + path));
  }
  common::Status synced = FlushDir(dir);
  ::unlink(bak.c_str());
  if (::chmod(path.c_str(), 0600) != 0) return common::ErrnoErr(errno, "chmod " + path);
  return synced;
}

}  // namespace platform
