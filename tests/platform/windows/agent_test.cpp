#include "platform/agent.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "support/eventually.h"
#include "test_dir.h"

namespace {

using namespace std::chrono_literals;

std::wstring freshPipeName() {
  static int made = 0;
  return L"\\\\.\\pipe\\zevrin-agent-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++made);
}

// SSH_AUTH_SOCK for one test.
class AgentVariable {
 public:
  explicit AgentVariable(const std::wstring& value) { SetEnvironmentVariableW(L"SSH_AUTH_SOCK", value.c_str()); }
  ~AgentVariable() { SetEnvironmentVariableW(L"SSH_AUTH_SOCK", nullptr); }
};

// The server end of a named pipe, made before any client dials so that the
// name exists from the start; one instance only, as a busy agent would have.
HANDLE makePipe(const std::wstring& name) {
  return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                          65536, 65536, 0, nullptr);
}

bool readExactly(HANDLE h, void* buf, DWORD n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    DWORD got = 0;
    if (!ReadFile(h, p, n, &got, nullptr) || got == 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

bool writeAll(HANDLE h, const void* buf, DWORD n) {
  DWORD put = 0;
  return WriteFile(h, buf, n, &put, nullptr) && put == n;
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 509);
  return out;
}

void expectUnavailable(const common::Result<platform::Socket>& r) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Windows OpenSSH agent is not available");
  EXPECT_EQ(r.error().Cause(), nullptr);
}

constexpr std::size_t kBulk = 1 << 20;

TEST(DialSSHAgent, RelaysAnAgentPipeBothWaysAndEndsWhenTheAgentCloses) {
  const std::wstring name = freshPipeName();
  HANDLE server = makePipe(name);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  std::atomic<bool> served{false};
  // A stand-in agent: answers SSH_AGENTC_REQUEST_IDENTITIES (11) with
  // SSH_AGENT_IDENTITIES_ANSWER (12) and no keys, echoes a bulk of bytes,
  // then hangs up.
  std::thread agent([&] {
    if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
    unsigned char request[5];
    if (!readExactly(server, request, sizeof request)) return;
    const unsigned char want[] = {0, 0, 0, 1, 11};
    if (std::memcmp(request, want, sizeof want) != 0) return;
    const unsigned char reply[] = {0, 0, 0, 5, 12, 0, 0, 0, 0};
    if (!writeAll(server, reply, sizeof reply)) return;
    std::vector<char> buf(65536);
    for (std::size_t left = kBulk; left > 0;) {
      DWORD got = 0;
      if (!ReadFile(server, buf.data(), static_cast<DWORD>(std::min(left, buf.size())), &got, nullptr) || got == 0) {
        return;
      }
      if (!writeAll(server, buf.data(), got)) return;
      left -= got;
    }
    FlushFileBuffers(server);
    served = true;
    DisconnectNamedPipe(server);
  });

  AgentVariable var(name);
  auto conn = platform::DialSSHAgent();
  ASSERT_TRUE(conn) << conn.error().Message();
  const int fd = conn->fd();
  const std::uint8_t request[] = {0, 0, 0, 1, 11};
  ASSERT_TRUE(platform::WriteAll(common::Token(), fd, request));
  std::vector<std::uint8_t> reply;
  std::uint8_t buf[65536];
  while (reply.size() < 9) {
    auto n = platform::Read(common::Token(), fd, std::span(buf, 9 - reply.size()));
    ASSERT_TRUE(n && *n > 0);
    reply.insert(reply.end(), buf, buf + *n);
  }
  EXPECT_EQ(reply, (std::vector<std::uint8_t>{0, 0, 0, 5, 12, 0, 0, 0, 0}));

  const auto bulk = pattern(kBulk);
  std::thread writer([&] { EXPECT_TRUE(platform::WriteAll(common::Token(), fd, bulk)); });
  std::vector<std::uint8_t> echoed;
  for (;;) {
    auto n = platform::Read(common::Token(), fd, buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;  // the agent hung up, and the relay passed it on
    echoed.insert(echoed.end(), buf, buf + *n);
  }
  writer.join();
  agent.join();
  EXPECT_TRUE(served.load());
  EXPECT_EQ(echoed, bulk);
  CloseHandle(server);
}

TEST(DialSSHAgent, TheRelayEndsWhenTheCallerCloses) {
  const std::wstring name = freshPipeName();
  HANDLE server = makePipe(name);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  std::atomic<int> received{0};
  std::atomic<bool> hungUp{false};
  std::thread agent([&] {
    if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
    char c;
    DWORD got = 0;
    while (ReadFile(server, &c, 1, &got, nullptr) && got > 0) ++received;
    hungUp = GetLastError() == ERROR_BROKEN_PIPE;
  });
  AgentVariable var(name);
  auto conn = platform::DialSSHAgent();
  ASSERT_TRUE(conn) << conn.error().Message();
  const std::uint8_t some[] = {1, 2, 3};
  ASSERT_TRUE(platform::WriteAll(common::Token(), conn->fd(), some));
  // Closed only once the agent has the bytes: the relay delivers before it
  // passes the end on.
  EXPECT_TRUE(support::Eventually([&] { return received.load() == 3; }, 10s));
  EXPECT_FALSE(hungUp.load());
  ASSERT_TRUE(conn->Close());
  EXPECT_TRUE(support::Eventually([&] { return hungUp.load(); }, 10s));
  agent.join();
  CloseHandle(server);
}

TEST(DialSSHAgent, FailsWithoutAnAgent) {
  wintest::TestDir tmp;
  const std::wstring file = (tmp / L"agent.sock").wstring();
  std::ofstream(tmp / L"agent.sock") << "!<socket >12345 s 01020304-05060708-090a0b0c-0d0e0f10";
  struct Case {
    const wchar_t* what;
    std::wstring value;
  };
  const std::vector<Case> cases = {
      {L"no pipe of that name", L"\\\\.\\pipe\\zevrin-agent-test-missing"},
      {L"a file, not a pipe", file},
      {L"a folder that does not exist", (tmp / L"missing" / L"agent").wstring()},
  };
  for (const Case& c : cases) {
    AgentVariable var(c.value);
    SCOPED_TRACE(testing::Message() << std::filesystem::path(c.what).string());
    expectUnavailable(platform::DialSSHAgent());
  }
}

TEST(DialSSHAgent, GivesUpOnABusyAgentInTimeOrWhenTheTokenEnds) {
  const std::wstring name = freshPipeName();
  HANDLE server = makePipe(name);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // Another client holds the pipe's only instance.
  HANDLE other = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  AgentVariable var(name);

  auto start = std::chrono::steady_clock::now();
  expectUnavailable(platform::DialSSHAgent());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 10s);

  auto [token, cancel] = common::WithCancel(common::Token());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  start = std::chrono::steady_clock::now();
  expectUnavailable(platform::DialSSHAgent(token));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  canceller.join();
  CloseHandle(other);
  CloseHandle(server);
}

}  // namespace
