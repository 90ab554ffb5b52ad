#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "support/host_protocol.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/windows/host_client.h"

namespace support {

// Under the harness's folder on the Linux side (or Z:\tmp), seen through
// Wine's Z: drive, so that the OpenSSH tools the fixture host runs read and
// write the same files as the test.
TempDir::TempDir() {
  const char* root = std::getenv(host::kTempVariable);
  std::filesystem::path base = host::FromHostPath(root != nullptr ? root : "/tmp");
  std::random_device rd;
  const char* digits = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "zevrin-test-";
    for (int i = 0; i < 6; ++i) name += digits[rd() % 36];
    std::error_code ec;
    if (std::filesystem::create_directory(base / name, ec)) {
      path_ = base / name;
      return;
    }
  }
  ADD_FAILURE() << "cannot make a temporary folder in " << base;
}

// Removed from the Linux side: Wine spins for ever deleting a dangling
// symbolic link and blocks opening a FIFO, both of which tests leave in
// their folders for sshd's sessions to meet.
TempDir::~TempDir() {
  if (path_.empty()) return;
  if (RunCommand({"rm", "-rf", host::ToHostPath(path_)}).exitCode == 0) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace support
