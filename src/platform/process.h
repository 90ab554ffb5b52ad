// Running a program of the system (OpenSSH's ssh) and collecting
// what it prints, without a shell: the arguments reach the program exactly
// as given. The call owns the child for its whole life and always reaps it;
// nothing of it outlives the call. May be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace platform {

struct ProgramOutput {
  int exitCode = 0;
  std::string out;
  std::string err;
};

// The full path of name as the system's program search finds it (PATH on
// Linux; on Windows the same with ".exe" added), or "" when there is none.
std::string FindProgram(std::string_view name);

// The most each of stdout and stderr may hold; more is read and dropped, so
// a chatty program cannot make us hold its output without limit.
inline constexpr size_t kMaxProgramOutput = 1 << 20;

// Runs program (a path, as FindProgram answers) with args, stdin reading as
// empty, and waits at most limit for it to end. Fails when it cannot start
// (carrying the system's error) and with common::DeadlineExceeded when the
// limit passes, after the child was killed and reaped. A program that ran
// answers its exit code, whatever it is.
common::Result<ProgramOutput> RunProgram(const std::string& program, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit);

}  // namespace platform
