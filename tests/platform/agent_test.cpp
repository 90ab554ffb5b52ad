/*
 * Dials the SSH agent through SSH_AUTH_SOCK and checks three outcomes: no usable socket, a
 * listener that does not accept, and a running ssh-agent that answers a request. The variable
 * belongs to the whole process and stays set when a test ends, so each test sets or unsets it just
 * before it dials. The failing dials go through one helper, which holds them to the same message
 * and no cause.
 */
#include "platform/agent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"
#include "support/unix_socket.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// An ASSERT returns from this helper alone, so after an unexpected connection the calling test is
// marked failed but still runs on, and its later cleanup still happens.
void expectUnavailable(const common::Result<platform::Socket>& r) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "SSH agent is not available");
  EXPECT_EQ(r.error().Cause(), nullptr);
}

TEST(DialSSHAgent, FailsWithoutAnAgent) {
  support::TempDir tmp;
  unsetenv("SSH_AUTH_SOCK");
  expectUnavailable(platform::DialSSHAgent());
  setenv("SSH_AUTH_SOCK", "", 1);
  expectUnavailable(platform::DialSSHAgent());
  setenv("SSH_AUTH_SOCK", (tmp / "missing.sock").c_str(), 1);
  expectUnavailable(platform::DialSSHAgent());
  // A Unix socket address on Linux has room for 108 bytes of path, so 200 characters cannot fit.
  setenv("SSH_AUTH_SOCK", std::string(200, 'x').c_str(), 1);
  expectUnavailable(platform::DialSSHAgent());

  // A socket file that nobody listens on.
  std::string path = (tmp / "dead.sock").string();
  support::Fd dead = support::BindUnix(path);
  ASSERT_TRUE(dead.valid());
  setenv("SSH_AUTH_SOCK", path.c_str(), 1);
  expectUnavailable(platform::DialSSHAgent());
}

TEST(DialSSHAgent, GivesUpOnAnAgentThatNeverAccepts) {
  support::TempDir tmp;
  std::string path = (tmp / "busy.sock").string();
  support::Fd listener = support::BindUnix(path, 0);
  ASSERT_TRUE(listener.valid());
  // Fill the listen queue so that further connects are refused for now.
  std::vector<support::Fd> held;
  for (int i = 0; i < 8; ++i) {
    support::Fd c = support::ConnectUnix(path);
    if (!c.valid()) break;
    held.push_back(std::move(c));
  }
  setenv("SSH_AUTH_SOCK", path.c_str(), 1);
  auto start = std::chrono::steady_clock::now();
  expectUnavailable(platform::DialSSHAgent());
  auto took = std::chrono::steady_clock::now() - start;
  // The dial waits for its time limit, then stops; it never hangs.
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  // The lower bound shows that the dial kept waiting instead of giving up on the first refusal.
  EXPECT_LT(took, std::chrono::seconds(10));

  // A token ends the wait earlier.
  auto [token, cancel] = common::WithCancel(common::Token());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  expectUnavailable(platform::DialSSHAgent(token));
  // A std::thread destroyed while joinable ends the process, so this join has to be reached
  // whatever the dial returned.
  canceller.join();
}

TEST(DialSSHAgent, ConnectsToARealAgent) {
  support::TempDir tmp;
  std::string sock = (tmp / "agent.sock").string();
  // With -D the agent stays in the foreground, so pid is the agent itself and the kill below
  // reaches it.
  std::vector<std::string> args = {"ssh-agent", "-D", "-a", sock};
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay unchanged until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "ssh-agent", nullptr, nullptr, argv.data(), environ), 0);
  for (int i = 0; i < 200 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(sock));

  setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
  auto conn = platform::DialSSHAgent();
  ASSERT_TRUE(conn) << conn.error().Message();
  int fd = conn->fd();
  // The read loop below takes any result under 1 as a failure, so it relies on a blocking socket.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  // SSH_AGENTC_REQUEST_IDENTITIES (11) is answered with
  // SSH_AGENT_IDENTITIES_ANSWER (12) and no keys.
  const unsigned char request[] = {0, 0, 0, 1, 11};
  ASSERT_EQ(write(fd, request, sizeof request), static_cast<ssize_t>(sizeof request));
  unsigned char reply[9] = {};
  size_t got = 0;
  while (got < sizeof reply) {
    ssize_t n = read(fd, reply + got, sizeof reply - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  // Length 5 covers the type byte and a four-byte key count of zero; with the length field that
  // makes the 9 bytes of reply.
  const unsigned char want[] = {0, 0, 0, 5, 12, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(reply, want, sizeof want), 0);

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace
