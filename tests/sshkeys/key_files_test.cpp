// Writing a key pair when the system refuses to set a new file's mode. This
// test binary defines its own fchmod(), which the code under test calls
// instead of the C library's; while armed it lets a given number of calls
// through and then fails with EPERM, as a file system without modes would.
#include <errno.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "sshkeys/key_files.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

std::atomic<int> chmodsBeforeFailure{-1};

}  // namespace

extern "C" int fchmod(int fd, mode_t mode) noexcept {
  if (chmodsBeforeFailure.load() == 0) {
    errno = EPERM;
    return -1;
  }
  if (chmodsBeforeFailure.load() > 0) --chmodsBeforeFailure;
  return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

namespace {

TEST(KeyFilesTest, AModeThatCannotBeSetLeavesNoFileToBlockTheName) {
  struct Case {
    const char* label;
    int passing;  // fchmod calls that succeed before the failing one
    std::string message;
  };
  const Case cases[] = {
      {"private key file", 0, "could not save the private key: chmod %s/id: Operation not permitted"},
      {"public key file", 1, "could not save the public key: chmod %s/id.pub: Operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir dir;
    const std::string folder = dir.path().string();
    chmodsBeforeFailure = c.passing;
    auto r = sshkeys::WriteKeyPair(folder, "id", "PRIVATE", "ssh-ed25519 AAAA");
    chmodsBeforeFailure = -1;
    ASSERT_FALSE(r);
    std::string want = c.message;
    want.replace(want.find("%s"), 2, folder);
    EXPECT_EQ(r.error().Message(), want);
    EXPECT_TRUE(support::Entries(dir.path()).empty());
    // The name is free for the next attempt.
    EXPECT_TRUE(sshkeys::WriteKeyPair(folder, "id", "PRIVATE", "ssh-ed25519 AAAA"));
  }
}

}  // namespace
