#include <gtest/gtest.h>

#include <string>

#include "support/files.h"
#include "support/process.h"
#include "support/windows/host_client.h"

namespace support {

// The Linux mode bits of a file the test reaches through Wine's Z: drive,
// read by stat on the Linux side.
unsigned ModeOf(const std::filesystem::path& p) {
  CommandResult r = RunCommand({"stat", "-c", "%a", host::ToHostPath(p)});
  EXPECT_EQ(r.exitCode, 0) << p << ": " << r.err;
  return r.exitCode == 0 ? static_cast<unsigned>(std::stoul(r.out, nullptr, 8)) : 0;
}

void MakeExecutable(const std::filesystem::path& p) {
  CommandResult r = RunCommand({"chmod", "0755", host::ToHostPath(p)});
  EXPECT_EQ(r.exitCode, 0) << "chmod " << p << ": " << r.err;
}

}  // namespace support
