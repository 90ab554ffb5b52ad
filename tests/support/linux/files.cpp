#include "support/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace support {

unsigned ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void MakeExecutable(const std::filesystem::path& p) {
  EXPECT_EQ(chmod(p.c_str(), 0755), 0) << "chmod " << p;
}

}  // namespace support
