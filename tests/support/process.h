// Runs the real OpenSSH tools the fixtures are built on: one-shot commands
// whose output is collected, and long-lived children (sshd, ssh-agent, an
// ssh client holding a forward) that a fixture owns and reaps. Children are
// started with posix_spawn so that a test process with threads never runs
// code between fork and exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support {

// Variables added to (or replacing those of) the test's own environment.
using EnvAdditions = std::map<std::string, std::string>;

struct CommandResult {
  int exitCode = -1;  // -1 when the command could not start, was killed or timed out
  std::string out;
  std::string err;
};

// A path the test made, as the real peers (sshd, the OpenSSH tools) name
// it: the same path on Linux; on Windows, the Linux name of a path on Wine's
// Z: drive. Arguments and environment values that are whole paths are
// translated by RunCommand and ChildProcess already; this is for paths
// inside other text, such as an sftp batch or a remote command line.
std::string PeerPath(const std::filesystem::path& p);

// Runs argv (argv[0] looked up in PATH; no shell unless argv names one),
// feeds it stdinText, and collects stdout and stderr. A command still running
// after `timeout` is killed and reported with exitCode -1.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& stdinText = "",
                         const EnvAdditions& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A long-lived child. The owner is the object: the destructor kills what is
// still running (its whole process group when it has one) and reaps it.
class ChildProcess {
 public:
  enum class Group { Inherit, Own };

  // Starts argv with stdin from /dev/null and stdout and stderr appended to
  // outputPath (or /dev/null). Returns nullopt, with a test failure, when it
  // cannot start. The child gets SIGKILL when the thread that started it
  // ends (the kernel's parent-death signal follows the thread), so that a
  // crashed or timed-out test leaves nothing running: start children from
  // the test's own thread or another that outlives them.
  static std::optional<ChildProcess> Spawn(const std::vector<std::string>& argv, const EnvAdditions& env = {},
                                           const std::filesystem::path& outputPath = "/dev/null",
                                           Group group = Group::Inherit);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // True until the child has exited and been reaped.
  bool Running();
  void Signal(int sig) const;
  // Waits for the exit; returns the exit code (128 + signal for a signal
  // death) or nullopt when it is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL if it has not gone within `grace`; always reaps.
  void Terminate(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  ChildProcess(pid_t pid, Group group) : pid_(pid), group_(group) {}
  pid_t pid_ = -1;
  Group group_ = Group::Inherit;
  std::optional<int> status_;
};

// The content of /proc/PID/stat, or "" when the process is gone.
std::string ProcStat(pid_t pid);

// Every live process that descends from `root` (not `root` itself), found
// through /proc. sshd's per-connection processes call setsid(), so neither
// a process group nor a session reaches them; their parent link does.
std::vector<pid_t> Descendants(pid_t root);

// An askpass program for ssh and ssh-add that answers every prompt with the
// value of $ZEVRIN_ASKPASS_SECRET, so a secret travels only through the
// child's environment and never lands in a file.
std::filesystem::path WriteAskpassScript(const std::filesystem::path& dir);
// The variables that make ssh or ssh-add use that script even with a tty.
// With onceMarker (a path that the script creates), only the first prompt
// gets the secret and later ones fail, so a wrong secret ends the command
// instead of being offered again forever.
EnvAdditions AskpassEnv(const std::filesystem::path& script, const std::string& secret,
                        const std::filesystem::path& onceMarker = {});

}  // namespace support
