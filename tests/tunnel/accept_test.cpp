// The accept loop under descriptor exhaustion: a failed accept must neither
// end the loop nor give the port away. The tunnel runs in a child process
// whose descriptor limit is lowered and then used up, so the test runner
// itself keeps all of its descriptors.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "platform/fd.h"
#include "support/services.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_fixture.h"

namespace {

using namespace tunneltest;

// The highest descriptor number open in this process.
int highestFd() {
  int highest = 2;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
    closedir(d);
  }
  return highest;
}

// One byte each way between the test and its child; a peer that is gone
// makes sendByte false (no SIGPIPE) and readByte 0.
bool sendByte(int fd, char c) { return ::send(fd, &c, 1, MSG_NOSIGNAL) == 1; }
char readByte(int fd, int timeoutMs = -1) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return 0;
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : 0;
}

// How long the test waits for each step of its child before giving up.
constexpr int kStepMs = 60000;

// What the child reports through its exit code.
enum ChildExit {
  kChildOk = 0,
  kChildStartFailed = 10,
  kChildNotFilled = 11,
  kChildListenerInactive = 12,
  kChildLostParent = 13,
};

// The parent's end of the socket pair and the child itself: a test that stops
// half-way still closes them and does not leave the child waiting.
struct ChildGuard {
  pid_t pid = -1;
  int sock = -1;
  bool reaped = false;
  ~ChildGuard() {
    ::close(sock);
    if (!reaped) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

class AcceptTest : public TunnelTest {};

TEST_F(AcceptTest, RunningOutOfDescriptorsKeepsTheListenerAndAcceptsLater) {
  tunnel::Config cfg = Config(0);
  const int port = static_cast<int>(cfg.LocalPort);

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const int parentEnd = sv[0], childEnd = sv[1];
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child never returns into the test runner: every path ends in
    // _exit, so nothing of the parent's (sshd, the echo server) is torn
    // down from here.
    ::close(parentEnd);
    // The echo server is started after the fork, so that no thread of the
    // parent's holds a lock the child inherits; its port comes over here.
    int echoPort = 0;
    if (::read(childEnd, &echoPort, sizeof echoPort) != sizeof echoPort) _exit(kChildLostParent);
    cfg.RemotePort = echoPort;
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = static_cast<rlim_t>(highestFd() + 64);
    setrlimit(RLIMIT_NOFILE, &lim);

    auto t = tunnel::Tunnel::New(cfg);
    if (!t || !(*t)->Start({})) _exit(kChildStartFailed);
    // The supervisor starts its keepalive and waiter threads just after
    // Start returns; the sanitizers check each new thread with a pipe of
    // their own, so those threads must be running before descriptors run
    // out. This wait only lets them start; nothing is measured by it.
    std::this_thread::sleep_for(300ms);
    sendByte(childEnd, 'S');
    if (readByte(childEnd) != 'W') _exit(kChildLostParent);

    // The sanitizers check a virtual call the first time they meet its
    // type, and that check needs a descriptor. The paths a failed accept
    // takes (an errno error, a token with a deadline) run here once first.
    {
      common::Result<platform::UniqueFd> failed = common::ErrnoErr(EMFILE, "accept");
      auto [token, cancel] = common::WithCancel({});
      (void)common::Sleep(token, 1ms);
      cancel();
      (void)common::Sleep(token, 1ms);
    }
    std::vector<int> filler;
    for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
    if (errno != EMFILE) _exit(kChildNotFilled);
    sendByte(childEnd, 'F');

    // The parent has connected and watched the port for a while.
    if (readByte(childEnd) != 'C') _exit(kChildLostParent);
    bool active = (*t)->Status().ListenerActive && (*t)->Active();
    for (int fd : filler) ::close(fd);
    sendByte(childEnd, 'R');

    if (readByte(childEnd) != 'D') _exit(kChildLostParent);
    (void)(*t)->Stop();
    _exit(active ? kChildOk : kChildListenerInactive);
  }
  ::close(childEnd);
  ChildGuard guard{child, parentEnd};
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo);
  const int echoPort = echo->port();
  ASSERT_EQ(::send(parentEnd, &echoPort, sizeof echoPort, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof echoPort));
  ASSERT_EQ(readByte(parentEnd, kStepMs), 'S');
  // One connection through the tunnel first, so its opener thread exists
  // (thread starts need descriptors of the sanitizers' own).
  ASSERT_EQ(Exchange(port, "warm-up"), std::optional<std::string>("warm-up"));
  ASSERT_TRUE(sendByte(parentEnd, 'W'));
  ASSERT_EQ(readByte(parentEnd, kStepMs), 'F');

  // The kernel completes the handshakes from the backlog. The accept thread
  // may take the first connection with the descriptor its own wait lets go
  // of; after that, accepts fail for want of a descriptor.
  support::Fd first = support::ConnectLoopback(port);
  support::Fd second = support::ConnectLoopback(port);
  ASSERT_TRUE(first.valid() && second.valid());
  ASSERT_TRUE(support::SendAll(first.get(), "first"));
  ASSERT_TRUE(support::SendAll(second.get(), "second"));
  ::shutdown(first.get(), SHUT_WR);
  ::shutdown(second.get(), SHUT_WR);
  // The port stays the tunnel's through several failed accepts and pauses.
  EXPECT_FALSE(Eventually([&] { return PortFree(port); }, 1500ms)) << "the listener was closed";

  ASSERT_TRUE(sendByte(parentEnd, 'C'));
  ASSERT_EQ(readByte(parentEnd, kStepMs), 'R');
  // With descriptors back, the waiting connection is accepted and forwarded.
  EXPECT_EQ(support::ReadToEof(first.get(), 20s), std::optional<std::string>("first"));
  EXPECT_EQ(support::ReadToEof(second.get(), 20s), std::optional<std::string>("second"));

  ASSERT_TRUE(sendByte(parentEnd, 'D'));
  // The child's end of the socket closes as it exits.
  ASSERT_EQ(readByte(parentEnd, kStepMs), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  guard.reaped = true;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kChildOk);
}

}  // namespace
