#include "platform/folder_chain.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/fd.h"

namespace platform {
namespace {

int openDir(int at, const std::string& name, int extra) {
  int fd;
  do {
    fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | extra);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

common::Status CheckFolderChain(const std::string& root, const std::string& rel) {
  if (root.find('\0') != std::string::npos || rel.find('\0') != std::string::npos) {
    return common::ErrnoErr(EINVAL, "open " + root);
  }
  UniqueFd dir(openDir(AT_FDCWD, root, 0));
  if (dir.fd() < 0) return common::ErrnoErr(errno, "open " + root);
  std::string walked = root;
  std::string_view rest = rel;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    walked += "/" + name;
    if (name == "..") return common::ErrnoErr(EINVAL, "open " + walked);
    UniqueFd next(openDir(dir.fd(), name, O_NOFOLLOW));
    if (next.fd() < 0) {
      const int err = errno;
      struct stat st {};
      const bool isLink = (err == ELOOP || err == ENOTDIR) &&
                          ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      if (isLink) return common::Error::Typed(LinkInPathError{}, "open " + walked + ": is a symbolic link");
      if (err == ENOENT || err == ENOTDIR) return common::Ok();
      return common::ErrnoErr(err, "open " + walked);
    }
    dir = std::move(next);
  }
  return common::Ok();
}

}  // namespace platform
