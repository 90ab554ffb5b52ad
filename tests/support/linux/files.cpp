#include "support/files.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace support
