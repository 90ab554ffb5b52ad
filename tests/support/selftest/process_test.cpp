#include "support/process.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace support {
namespace {

TEST(RunCommand, PassesStdinAndEnvironmentAndCollectsBothStreams) {
  CommandResult r = RunCommand({"sh", "-c", "cat; printf '%s' \"$ZV_X\" >&2; exit 3"}, "input text",
                               {{"ZV_X", "from-env"}});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "input text");
  EXPECT_EQ(r.err, "from-env");
}

TEST(RunCommand, ReportsMissingProgramsAndKillsOnTimeout) {
  EXPECT_NE(RunCommand({"/nonexistent/zevrin-no-such-program"}).exitCode, 0);
  CommandResult slow = RunCommand({"sleep", "30"}, "", {}, std::chrono::milliseconds(200));
  EXPECT_EQ(slow.exitCode, -1);
}

TEST(RunCommand, MovesLargeOutputWithoutDeadlock) {
  // More than a pipe holds on each stream at once.
  std::string big(1 << 20, 'z');
  CommandResult r = RunCommand({"sh", "-c", "tee /dev/stderr"}, big);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.size(), big.size());
  EXPECT_EQ(r.err.size(), big.size());
}

TEST(RunCommand, SurvivesAChildThatIgnoresItsInput) {
  // Writing the rest of stdin to a child that has gone must not kill the
  // test with SIGPIPE.
  CommandResult r = RunCommand({"true"}, std::string(4 << 20, 'x'));
  EXPECT_EQ(r.exitCode, 0);
}

TEST(Askpass, HandsTheSecretOverThroughTheEnvironment) {
  TempDir dir;
  auto script = WriteAskpassScript(dir.path());
  CommandResult r = RunCommand({script.string()}, "", AskpassEnv(script, "s3cret words"));
  EXPECT_EQ(r.out, "s3cret words\n");
}

}  // namespace
}  // namespace support
