// Running a program on Windows: an argument with spaces and shell
// characters reaches the child as one (cmd runs it as its command), both
// streams and the exit code come back, and a program that overstays is
// killed within the call. cmd.exe is on every Windows (and in Wine).
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/error.h"

namespace {

using namespace std::chrono_literals;

TEST(WindowsRunProgram, ReturnsOutputExitCodeAndKillsWhatOverstays) {
  const std::string cmd = platform::FindProgram("cmd");
  ASSERT_FALSE(cmd.empty());
  auto run = platform::RunProgram(cmd, {"/d", "/c", "echo out& echo err 1>&2& exit /b 3"}, 30s);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->exitCode, 3);
  EXPECT_EQ(run->out, "out\r\n");
  EXPECT_EQ(run->err, "err \r\n");

  // A program that never ends is killed at the limit.
  const auto start = std::chrono::steady_clock::now();
  auto spin = platform::RunProgram(cmd, {"/d", "/c", "for /l %i in (1,0,2) do rem"}, 300ms);
  ASSERT_FALSE(spin);
  EXPECT_TRUE(spin.error().Is<common::DeadlineExceededError>()) << spin.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  EXPECT_EQ(platform::FindProgram("zevrin-no-such-program"), "");
  auto missing = platform::RunProgram("C:\\nonexistent\\zevrin-no-such-program.exe", {}, 1s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is<common::ErrnoError>()) << missing.error().Message();
}

}  // namespace
