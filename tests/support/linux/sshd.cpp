#include "support/sshd.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/net.h"

namespace support {
namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(15);
// A free port can be taken by another process between our probe and sshd's
// bind; a new port fixes that, and a handful of tries is plenty on loopback.
constexpr int kPortTries = 5;

std::filesystem::path hostKeyPath(const std::filesystem::path& dir, const std::string& type) {
  return dir / ("ssh_host_" + type + "_key");
}

// The state letter of /proc/PID/stat ('R', 'S', 'T', 'Z'...), 0 when gone.
char stateOf(pid_t pid) {
  std::string stat = ProcStat(pid);
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

// True while pid exists and is not a zombie.
bool alive(pid_t pid) {
  char state = stateOf(pid);
  return state != 0 && state != 'Z';
}

void waitGone(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (pid_t p : pids) {
    while (alive(p)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(p, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

bool stoppedOrGone(pid_t pid) {
  char state = stateOf(pid);
  return state == 0 || state == 'T' || state == 't' || state == 'Z';
}

// Stops root and every process descending from it, and returns the
// descendants. Connection processes leave the listener's process group
// with setsid(), so only their parent links find them; a process stopped
// mid-fork has a child by the time it stops, so scanning again until no
// new process shows up leaves nothing that can still fork.
std::vector<pid_t> freezeTree(pid_t root) {
  std::set<pid_t> stopped;
  kill(-root, SIGSTOP);
  std::vector<pid_t> waitFor{root};
  for (int round = 0; round < 50; ++round) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    for (pid_t p : waitFor) {
      while (!stoppedOrGone(p) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    waitFor.clear();
    for (pid_t p : Descendants(root)) {
      if (stopped.insert(p).second) {
        kill(p, SIGSTOP);
        waitFor.push_back(p);
      }
    }
    if (waitFor.empty()) break;
  }
  return {stopped.begin(), stopped.end()};
}

bool bannerReadable(int port) {
  Fd s = ConnectLoopback(port);
  if (!s.valid()) return false;
  std::string got;
  while (got.size() < 8) {
    ReadResult r = ReadSome(s.get(), std::chrono::seconds(2));
    if (r.outcome != ReadResult::Outcome::Data) return false;
    got += r.data;
  }
  return got.compare(0, 8, "SSH-2.0-") == 0;
}

std::string firstKeyLine(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#') return line;
  }
  return {};
}

}  // namespace

std::unique_ptr<Sshd> Sshd::Start(SshdOptions opts) {
  std::unique_ptr<Sshd> s(new Sshd());
  s->opts_ = std::move(opts);
  s->dir_ = std::make_unique<TempDir>();
  const auto& dir = s->dir_->path();
  // sshd reads authorized_keys as the user logging in, who must be able to
  // reach it through the folder.
  chmod(dir.c_str(), 0755);
  s->config_ = dir / "sshd_config";
  s->logPath_ = dir / "sshd.log";
  s->authorizedKeys_ = dir / "authorized_keys";
  WriteFile(s->authorizedKeys_, "");
  chmod(s->authorizedKeys_.c_str(), 0644);

  const bool root = geteuid() == 0;
  const char* testUser = std::getenv("ZEVRIN_TEST_USER");
  const char* testPassword = std::getenv("ZEVRIN_TEST_PASSWORD");
  if (root && testUser != nullptr && getpwnam(testUser) != nullptr) {
    s->user_ = testUser;
    if (testPassword != nullptr && *testPassword != '\0' && s->opts_.passwordLogin == PasswordLogin::Allowed) {
      s->password_ = testPassword;
    }
  } else if (passwd* pw = getpwuid(geteuid())) {
    s->user_ = pw->pw_name;
  }
  if (root) {
    // Privilege separation needs its empty folder; scripts/run-tests makes
    // it, but a test started another way should work too.
    std::error_code ec;
    std::filesystem::create_directories("/run/sshd", ec);
    chmod("/run/sshd", 0755);
  }

  for (const auto& type : s->opts_.hostKeyTypes) {
    std::vector<std::string> argv{"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "zevrin-test-host",
                                  "-f", hostKeyPath(dir, type).string()};
    if (type == "rsa") argv.insert(argv.begin() + 4, {"-b", "2048"});
    CommandResult r = RunCommand(argv);
    if (r.exitCode != 0) {
      ADD_FAILURE() << "ssh-keygen host key " << type << ": " << r.err;
      return nullptr;
    }
  }

  for (int attempt = 0; attempt < kPortTries; ++attempt) {
    s->port_ = FindFreePort();
    if (!s->writeConfig()) return nullptr;
    size_t logStart = s->LogText().size();
    testing::AssertionResult started = s->launch();
    if (started) return s;
    if (s->LogText().find("Address already in use", logStart) == std::string::npos || attempt + 1 == kPortTries) {
      ADD_FAILURE() << started.message();
      return nullptr;
    }
  }
  return nullptr;
}

Sshd::~Sshd() { Stop(); }

bool Sshd::writeConfig() {
  const auto& dir = dir_->path();
  std::vector<std::string> head, tail;
  bool inMatch = false;
  for (const auto& line : opts_.extraConfig) {
    if (line.rfind("Match", 0) == 0) inMatch = true;
    (inMatch ? tail : head).push_back(line);
  }
  std::ostringstream c;
  for (const auto& line : head) c << line << "\n";
  c << "ListenAddress " << host_ << ":" << port_ << "\n";
  for (const auto& type : opts_.hostKeyTypes) c << "HostKey " << hostKeyPath(dir, type).string() << "\n";
  c << "PidFile " << (dir / "sshd.pid").string() << "\n"
    << "AuthorizedKeysFile " << authorizedKeys_.string() << "\n"
    // The temporary folder is not laid out like a home; the checks would
    // only refuse the keys.
    << "StrictModes no\n"
    << "PubkeyAuthentication yes\n"
    << "PasswordAuthentication " << (opts_.passwordLogin == PasswordLogin::Allowed ? "yes" : "no") << "\n"
    << "PermitEmptyPasswords no\n"
    << "KbdInteractiveAuthentication no\n"
    // Without PAM sshd checks passwords against the shadow file itself,
    // which needs no PAM configuration for the test account.
    << "UsePAM no\n"
    << "PermitRootLogin prohibit-password\n"
    << "AllowTcpForwarding yes\n"
    << "PermitOpen any\n"
    << "GatewayPorts no\n"
    << "X11Forwarding no\n"
    << "PrintMotd no\n"
    << "PrintLastLog no\n"
    << "UseDNS no\n"
    << "Subsystem sftp " << opts_.sftpSubsystem << "\n"
    << "LogLevel VERBOSE\n"
    // Tunnel and transfer tests open 50-100 channels on one connection and
    // dozens of connections at once; sshd's defaults (10 sessions, 10
    // unauthenticated connections) would refuse some of them.
    << "MaxSessions 1000\n"
    << "MaxStartups 200\n"
    << "ClientAliveInterval 0\n"
    << "LoginGraceTime 30\n";
  if (!opts_.ciphers.empty()) c << "Ciphers " << opts_.ciphers << "\n";
  for (const auto& line : tail) c << line << "\n";
  std::ofstream out(config_, std::ios::trunc);
  out << c.str();
  if (!out.good()) {
    ADD_FAILURE() << "write " << config_;
    return false;
  }
  return true;
}

testing::AssertionResult Sshd::launch() {
  // sshd re-executes itself for every connection and so wants an absolute
  // program path and an absolute configuration path. -D keeps it in the
  // foreground as our child; its own process group lets one signal reach
  // it and anything it forks without setsid().
  auto child = ChildProcess::Spawn({"/usr/sbin/sshd", "-D", "-f", config_.string(), "-E", logPath_.string()}, {},
                                   logPath_, ChildProcess::Group::Own);
  if (!child) return testing::AssertionFailure() << "cannot start sshd";
  listener_ = std::move(child);
  auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!listener_->Running()) {
      return testing::AssertionFailure() << "sshd exited before accepting connections; its log:\n" << LogText();
    }
    if (bannerReadable(port_)) return testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  listener_->Terminate();
  return testing::AssertionFailure() << "sshd did not answer on port " << port_ << "; its log:\n" << LogText();
}

void Sshd::endAll(int sig) {
  if (!listener_ || !listener_->Running()) {
    listener_.reset();
    return;
  }
  // The whole tree is stopped before any of it is signalled: a monitor
  // that has just authenticated a user forks that user's session process,
  // and a fork finishing between our look at /proc and the signal would
  // leave an orphan holding the client's connection open.
  std::vector<pid_t> tree = freezeTree(listener_->pid());
  for (pid_t p : tree) kill(p, sig);
  listener_->Signal(sig);
  for (pid_t p : tree) kill(p, SIGCONT);
  listener_->Signal(SIGCONT);
  if (!listener_->Wait(std::chrono::seconds(5))) listener_->Terminate(std::chrono::milliseconds(0));
  waitGone(tree, std::chrono::seconds(5));
  listener_.reset();
}

void Sshd::Stop() { endAll(SIGTERM); }

void Sshd::Kill() { endAll(SIGKILL); }

bool Sshd::Running() { return listener_ && listener_->Running(); }

testing::AssertionResult Sshd::Restart() {
  Stop();
  // The old listener is gone, but give a moment's grace should its port
  // still be held by a closing socket.
  testing::AssertionResult r = testing::AssertionFailure();
  for (int attempt = 0; attempt < 20; ++attempt) {
    size_t logStart = LogText().size();
    r = launch();
    if (r || LogText().find("Address already in use", logStart) == std::string::npos) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return r;
}

testing::AssertionResult Sshd::AuthorizeKey(const std::filesystem::path& key) {
  std::filesystem::path pub = key.extension() == ".pub" ? key : std::filesystem::path(key.string() + ".pub");
  std::ifstream in(pub);
  std::string line;
  if (!std::getline(in, line) || line.empty()) return testing::AssertionFailure() << "no public key in " << pub;
  return AuthorizeKeyLine(line);
}

testing::AssertionResult Sshd::AuthorizeKeyLine(const std::string& line) {
  std::ofstream out(authorizedKeys_, std::ios::app);
  out << line << "\n";
  if (!out.good()) return testing::AssertionFailure() << "append to " << authorizedKeys_;
  return testing::AssertionSuccess();
}

std::filesystem::path Sshd::HostKeyPub(const std::string& type) const {
  return hostKeyPath(dir_->path(), type).string() + ".pub";
}

std::string Sshd::KnownHostsLine(const std::string& type, Hashing hashing) const {
  CommandResult scan =
      RunCommand({"ssh-keyscan", "-T", "10", "-p", std::to_string(port_), "-t", type, host_}, "", {},
                 std::chrono::seconds(30));
  std::string line = firstKeyLine(scan.out);
  if (scan.exitCode != 0 || line.empty()) {
    ADD_FAILURE() << "ssh-keyscan -t " << type << " found no key (" << scan.exitCode << "): " << scan.err;
    return {};
  }
  if (hashing == Hashing::Plain) return line;
  auto file = dir_->path() / "known_hosts.hashing";
  WriteFile(file, line + "\n");
  CommandResult hashed = RunCommand({"ssh-keygen", "-H", "-f", file.string()});
  std::string out = firstKeyLine(ReadFile(file));
  std::error_code ec;
  std::filesystem::remove(file, ec);
  std::filesystem::remove(file.string() + ".old", ec);
  if (hashed.exitCode != 0 || out.rfind("|1|", 0) != 0) {
    ADD_FAILURE() << "ssh-keygen -H failed (" << hashed.exitCode << "): " << hashed.err;
    return {};
  }
  return out;
}

std::string Sshd::LogText() const {
  std::ifstream in(logPath_, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace support
