#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/fd.h"

extern char** environ;

namespace platform {
namespace {

bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Appends what is readable on fd, keeping at most kMaxProgramOutput bytes;
// false once the other end is closed.
bool drain(int fd, std::string& into) {
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  const size_t room = kMaxProgramOutput - std::min(into.size(), kMaxProgramOutput);
  into.append(buf, std::min(static_cast<size_t>(n), room));
  return true;
}

}  // namespace

std::string FindProgram(std::string_view name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) return executable(std::string(name)) ? std::string(name) : "";
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty entry means the current folder, which is never searched here:
    // a program found there would depend on where we were started.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + std::string(name);
      if (executable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return "";
    dirs.remove_prefix(colon + 1);
  }
}

common::Result<ProgramOutput> RunProgram(const std::string& program, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit) {
  const std::string context = "run " + program;
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return common::ErrnoErr(errno, context);
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return common::ErrnoErr(errno, context);
  UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.fd(), 2);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // posix_spawn, not fork: a process with threads must not run our code
  // between fork and exec.
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return common::ErrnoErr(spawned, context);
  (void)outWrite.Close();
  (void)errWrite.Close();

  ProgramOutput result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool outOpen = true;
  bool errOpen = true;
  bool late = false;
  // A poll that fails for another reason than a signal ends the run with
  // its own error rather than passing for the time limit.
  std::optional<common::Error> pollFailed;
  while (outOpen || errOpen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd fds[2] = {{outOpen ? outRead.fd() : -1, POLLIN, 0}, {errOpen ? errRead.fd() : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) {
      pollFailed = common::ErrnoErr(errno, context);
      late = true;
      break;
    }
    if (n <= 0) continue;
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) outOpen = drain(outRead.fd(), result.out);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) errOpen = drain(errRead.fd(), result.err);
  }
  // Both pipes closed means the child is gone or about to be; a child that
  // handed its pipes on to a process of its own is killed with the rest.
  int status = 0;
  while (true) {
    if (late) ::kill(pid, SIGKILL);
    pid_t r = late ? ::waitpid(pid, &status, 0) : ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return common::ErrnoErr(errno, context);
    if (std::chrono::steady_clock::now() >= deadline) {
      late = true;
    } else {
      ::usleep(2000);
    }
  }
  if (pollFailed) return *pollFailed;
  if (late) return common::Wrap(common::DeadlineExceeded(), context);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace platform
