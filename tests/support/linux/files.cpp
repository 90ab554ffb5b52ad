#include "support/files.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace support {

unsigned ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void MakeExecutable(const std::filesystem::path& p) {
  EXPECT_EQ(chmod(p.c_str(), 0755), 0) << "chmod " << p;
}

void SetMode(const std::filesystem::path& p, unsigned mode) {
  EXPECT_EQ(chmod(p.c_str(), static_cast<mode_t>(mode)), 0) << "chmod " << p;
}

void GiveToUser(const std::filesystem::path& p, const std::string& user) {
  if (passwd* pw = getpwnam(user.c_str())) {
    EXPECT_EQ(lchown(p.c_str(), pw->pw_uid, pw->pw_gid), 0) << "chown " << p;
  }
}

unsigned CurrentUmask() {
  mode_t old = ::umask(022);
  ::umask(old);
  return old;
}

void MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  EXPECT_FALSE(ec) << "symlink " << link << ": " << ec.message();
}

bool IsLink(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec));
}

void MakeFifo(const std::filesystem::path& p) { EXPECT_EQ(mkfifo(p.c_str(), 0600), 0) << "mkfifo " << p; }

void MakeSocketFile(const std::filesystem::path& p) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = p.string();
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "bind " << p << ": " << std::strerror(errno);
  close(fd);
}

std::string OwnerOf(const std::filesystem::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) {
    ADD_FAILURE() << "stat " << p;
    return {};
  }
  passwd* pw = getpwuid(st.st_uid);
  return pw != nullptr ? pw->pw_name : std::to_string(st.st_uid);
}

bool PosixFiles() { return true; }

std::filesystem::path LongPath(const std::filesystem::path& p) { return p; }

std::vector<TreeEntry> WalkTree(const std::filesystem::path& root) {
  std::vector<TreeEntry> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (it->is_symlink()) {
      out.push_back({rel, 'l'});
      it.disable_recursion_pending();
    } else {
      out.push_back({rel, it->is_directory() ? 'd' : 'f'});
    }
  }
  return out;
}

bool ByteNames() { return true; }

std::unique_ptr<FileSizeCap> FileSizeCap::Set(std::uint64_t bytes) {
  // Past the limit write() fails with EFBIG instead of raising SIGXFSZ.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  if (getrlimit(RLIMIT_FSIZE, &saved) != 0) {
    ADD_FAILURE() << "getrlimit";
    return nullptr;
  }
  rlimit small = saved;
  small.rlim_cur = bytes;
  if (setrlimit(RLIMIT_FSIZE, &small) != 0) {
    ADD_FAILURE() << "setrlimit";
    return nullptr;
  }
  std::unique_ptr<FileSizeCap> cap(new FileSizeCap());
  cap->saved_ = saved.rlim_cur;
  return cap;
}

FileSizeCap::~FileSizeCap() {
  rlimit r{};
  getrlimit(RLIMIT_FSIZE, &r);
  r.rlim_cur = saved_;
  EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &r), 0);
}

}  // namespace support
