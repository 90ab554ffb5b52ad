// Running a program with captured output and a time limit: both streams
// and the exit code come back, arguments are not shell text, output is
// capped, and a program that overstays is killed and reaped within the call.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/error.h"

namespace {

using namespace std::chrono_literals;

TEST(RunProgram, ReturnsOutputAndExitCode) {
  const std::string sh = platform::FindProgram("sh");
  ASSERT_FALSE(sh.empty());
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"-c", "printf out; printf err >&2; exit 3"}, 3, "out", "err"},
      // "$1" reaches the script as one argument, quotes and all.
      {{"-c", "printf '%s' \"$1\"", "sh", "a 'b' $(x) ;"}, 0, "a 'b' $(x) ;", ""},
      {{"-c", "cat"}, 0, "", ""},
      {{"-c", "kill -9 $$"}, 128 + 9, "", ""},
  };
  for (const Case& c : cases) {
    auto run = platform::RunProgram(sh, c.args, 10s);
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(run->exitCode, c.exitCode) << c.args[1];
    EXPECT_EQ(run->out, c.out) << c.args[1];
    EXPECT_EQ(run->err, c.err) << c.args[1];
  }
  auto big = platform::RunProgram(sh, {"-c", "head -c 3000000 /dev/zero"}, 30s);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out.size(), platform::kMaxProgramOutput);
}

TEST(RunProgram, KillsAProgramThatOverstays) {
  const auto start = std::chrono::steady_clock::now();
  auto run = platform::RunProgram(platform::FindProgram("sleep"), {"60"}, 200ms);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().Is<common::DeadlineExceededError>()) << run.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(RunProgram, AMissingProgramIsAnError) {
  EXPECT_EQ(platform::FindProgram("zevrin-no-such-program"), "");
  auto run = platform::RunProgram("/nonexistent/zevrin-no-such-program", {}, 1s);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().Is<common::ErrnoError>());
}

}  // namespace
