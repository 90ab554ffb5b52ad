#include <gtest/gtest.h>

#include <fstream>

#include "support/files.h"
#include "support/process.h"

namespace support {

std::filesystem::path WriteAskpassScript(const std::filesystem::path& dir) {
  auto path = dir / "askpass.sh";
  {
    // Binary, so that Windows' text mode does not end the lines with CR,
    // which would make "/bin/sh\r" the interpreter.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // With a marker path it answers once and then fails, which is how
    // ssh-add learns to stop asking again after a wrong passphrase.
    out << "#!/bin/sh\n"
           "if [ -n \"$ZEVRIN_ASKPASS_ONCE\" ]; then\n"
           "  [ -e \"$ZEVRIN_ASKPASS_ONCE\" ] && exit 1\n"
           "  : > \"$ZEVRIN_ASKPASS_ONCE\"\n"
           "fi\n"
           "printf '%s\\n' \"$ZEVRIN_ASKPASS_SECRET\"\n";
    EXPECT_TRUE(out.good()) << "write " << path;
  }
  MakeExecutable(path);
  return path;
}

EnvAdditions AskpassEnv(const std::filesystem::path& script, const std::string& secret,
                        const std::filesystem::path& onceMarker) {
  EnvAdditions env{{"SSH_ASKPASS", script.string()},
                   {"SSH_ASKPASS_REQUIRE", "force"},
                   {"ZEVRIN_ASKPASS_SECRET", secret}};
  if (!onceMarker.empty()) {
    std::error_code ec;
    std::filesystem::remove(onceMarker, ec);
    env["ZEVRIN_ASKPASS_ONCE"] = onceMarker.string();
  }
  return env;
}

}  // namespace support
