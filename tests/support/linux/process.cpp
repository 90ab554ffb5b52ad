#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <unordered_map>

extern char** environ;

namespace support {
namespace {

// argv and envp arrays that stay valid for the posix_spawn call.
class CStrings {
 public:
  explicit CStrings(std::vector<std::string> items) : items_(std::move(items)) {
    for (auto& s : items_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  char* const* get() { return ptrs_.data(); }

 private:
  std::vector<std::string> items_;
  std::vector<char*> ptrs_;
};

CStrings buildEnv(const EnvAdditions& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos && env.count(entry.substr(0, eq)) != 0) continue;
    out.push_back(std::move(entry));
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return CStrings(std::move(out));
}

// File actions and attributes that every child gets: only fds 0-2 survive,
// and signal handling starts from the defaults whatever the test changed.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  void setFlags(short extra) {
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra));
  }
};

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

std::string PeerPath(const std::filesystem::path& p) { return p.string(); }

CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& stdinText,
                         const EnvAdditions& env, std::chrono::milliseconds timeout) {
  CommandResult result;
  int in[2], out[2], err[2];
  // stdin is a socket rather than a pipe so that writing to a child that
  // exits without reading fails with EPIPE instead of raising SIGPIPE in
  // the test process (send() takes MSG_NOSIGNAL, write() has no such flag).
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
      pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  SpawnSetup setup;
  setup.setFlags(0);
  posix_spawn_file_actions_adddup2(&setup.actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  CStrings args(argv);
  CStrings envp = buildEnv(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv.at(0).c_str(), &setup.actions, &setup.attr, args.get(), envp.get());
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    result.err = "spawn " + argv[0] + ": " + std::strerror(rc);
    return result;
  }

  int inFd = in[1], outFd = out[0], errFd = err[0];
  fcntl(inFd, F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (stdinText.empty()) closeFd(inFd);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  while (outFd >= 0 || errFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outFd >= 0) fds[outIdx = n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[errIdx = n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[inIdx = n++] = {inFd, POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[16384];
    auto drain = [&](int idx, int& fd, std::string& into) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        closeFd(fd);
      }
    };
    drain(outIdx, outFd, result.out);
    drain(errIdx, errFd, result.err);
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t put = send(inFd, stdinText.data() + written, stdinText.size() - written, MSG_NOSIGNAL);
      if (put > 0) written += static_cast<size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == stdinText.size()) closeFd(inFd);
    }
  }
  closeFd(inFd);
  closeFd(outFd);
  closeFd(errFd);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = timedOut ? -1 : exitCodeOf(status);
  if (timedOut) result.err += "\n[killed after " + std::to_string(timeout.count()) + " ms]";
  return result;
}

std::optional<ChildProcess> ChildProcess::Spawn(const std::vector<std::string>& argv, const EnvAdditions& env,
                                                const std::filesystem::path& outputPath, Group group) {
  SpawnSetup setup;
  // pgroup 0 puts the child at the head of a new group, so signals for the
  // group reach it and whatever it forks without its own setsid().
  setup.setFlags(group == Group::Own ? POSIX_SPAWN_SETPGROUP : 0);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // setpriv (util-linux, on every Debian system) sets the parent-death
  // signal and then becomes the program, so a test that crashes or is
  // killed on a timeout takes its sshd or agent with it.
  std::vector<std::string> full{"setpriv", "--pdeathsig", "KILL", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  CStrings args(full);
  CStrings envp = buildEnv(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "setpriv", &setup.actions, &setup.attr, args.get(), envp.get());
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << argv.at(0) << ": " << std::strerror(rc);
    return std::nullopt;
  }
  return ChildProcess(pid, group);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), group_(other.group_), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Terminate(std::chrono::milliseconds(0));
    pid_ = std::exchange(other.pid_, -1);
    group_ = other.group_;
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { Terminate(std::chrono::milliseconds(0)); }

bool ChildProcess::Running() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)).has_value(); }

void ChildProcess::Signal(int sig) const {
  if (pid_ <= 0 || status_) return;
  if (group_ == Group::Own) {
    kill(-pid_, sig);
  } else {
    kill(pid_, sig);
  }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      status_ = exitCodeOf(status);
      return status_;
    }
    if (got < 0 && errno != EINTR) {
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::Terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || status_) return;
  if (grace.count() > 0) {
    Signal(SIGTERM);
    if (Wait(grace)) return;
  }
  Signal(SIGKILL);
  Wait(std::chrono::seconds(30));
}

std::string ProcStat(pid_t pid) {
  // A process may end while its file is read; libstdc++ reports that read
  // error by throwing.
  try {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return "";
  }
}

std::vector<pid_t> Descendants(pid_t root) {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ProcStat(std::stoi(name));
    // The command name sits in parentheses and may hold anything, so the
    // fields are read after the last ')': state, then the parent pid.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    children[ppid].push_back(std::stoi(name));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      found.push_back(c);
      todo.push_back(c);
    }
  }
  return found;
}

}  // namespace support
