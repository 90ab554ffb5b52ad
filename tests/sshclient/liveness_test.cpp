// The client's loop under conditions that used to hold it up or leak: a link
// that stops taking data while the loop sends, local sides that end while
// the channel stays open, and sockets left open after a connection ended.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "sshclient/client_fixture.h"
#include "support/fault_proxy.h"
#include "support/threaded_server.h"

namespace {

using namespace std::chrono_literals;
using sshclienttest::SshClientTest;

size_t openDescriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

// User plus system CPU time of this process, from /proc/self/stat.
std::chrono::milliseconds processCpu() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

std::chrono::milliseconds cpuOver(std::chrono::milliseconds span) {
  auto before = processCpu();
  std::this_thread::sleep_for(span);
  return processCpu() - before;
}

// True when f() finishes within limit. A call that does not is left
// running, and the test fails.
template <class F>
bool finishesWithin(std::chrono::milliseconds limit, F f) {
  auto fut = std::async(std::launch::async, f);
  if (fut.wait_for(limit) == std::future_status::ready) return true;
  // The call is stuck; keep the process from waiting for it at exit.
  new auto(std::move(fut));
  return false;
}

TEST_F(SshClientTest, ClosedAndLostConnectionsLeaveNoDescriptorBehind) {
  {
    // libssh and OpenSSL open what they keep for the process on first use.
    auto warm = connect();
    ASSERT_TRUE(warm);
    ASSERT_TRUE(warm->Close());
  }
  const size_t before = openDescriptors();
  for (int i = 0; i < 4; ++i) {
    auto c = connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Close());
  }
  auto refused = keyConfig();
  refused.HostKeyCheck = [](const std::string&, const std::string&, const sshclient::PublicKey&) {
    return common::Status(common::Error("refused by the test"));
  };
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(sshclient::Dial({}, refused));
  auto wrongKey = keyConfig();
  std::filesystem::create_directories(keys.path() / "other");
  wrongKey.PrivateKeyPath = support::MakeKey(keys.path() / "other").string();
  EXPECT_FALSE(sshclient::Dial({}, wrongKey));
  for (int i = 0; i < 2; ++i) {
    auto c = connect();
    ASSERT_TRUE(c);
    sshd->Kill();
    EXPECT_FALSE(c->Wait());
    EXPECT_TRUE(c->Close());
    ASSERT_TRUE(sshd->Restart());
  }
  EXPECT_EQ(openDescriptors(), before);
}

// A probe closes its stream at once while the target keeps its side of the
// channel open; a forwarded client may reset after its end-of-data. Neither
// may leave the loop polling a hung-up socket in a circle.
TEST_F(SshClientTest, NoBusyLoopAfterTheLocalSideEnds) {
  auto target = support::ThreadedServer::Start(&support::ThreadedServer::HoldOpen);
  ASSERT_TRUE(target);
  auto c = connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Probe({}, "127.0.0.1", target->port()));
  EXPECT_LT(cpuOver(2s), 400ms) << "after a probe";

  support::Fd listener = support::ListenLoopback(0);
  support::Fd client = support::ConnectLoopback(support::LocalPort(listener.get()));
  ASSERT_TRUE(client.valid());
  pollfd p{listener.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  platform::UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(c->Forward({}, "127.0.0.1", target->port(), std::move(accepted), [] {}));
  ::shutdown(client.get(), SHUT_WR);
  std::this_thread::sleep_for(200ms);
  linger reset{1, 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  client.reset();
  EXPECT_LT(cpuOver(2s), 400ms) << "after a local reset";
  EXPECT_TRUE(c->KeepAlive());
}

class StuckLinkTest : public SshClientTest {
 protected:
  // Eight streams upload through a fault proxy into sinks that read
  // everything; then the proxy freezes. Together the streams' windows are
  // more than the kernel's socket buffers hold, so the loop ends up inside
  // libssh's blocking send.
  void SetUp() override {
    SshClientTest::SetUp();
    sink = support::ThreadedServer::Start(&support::ThreadedServer::CountUpload);
    ASSERT_TRUE(sink);
    proxy = support::FaultProxy::Start(sshd->port());
    ASSERT_TRUE(proxy);
    auto c = sshclient::Dial({}, keyConfig(proxy->port()));
    ASSERT_TRUE(c) << c.error().Message();
    client = *c;
    for (int i = 0; i < 8; ++i) {
      auto s = client->DialTCP({}, "127.0.0.1", sink->port());
      ASSERT_TRUE(s) << s.error().Message();
      streams.push_back(std::make_shared<sshclient::Stream>(std::move(*s)));
    }
    for (auto& s : streams) {
      writers.emplace_back([s] {
        std::string chunk(256 * 1024, 'w');
        while (s->Write(chunk)) {
        }
      });
    }
    std::this_thread::sleep_for(1s);
    proxy->Freeze();
    std::this_thread::sleep_for(2s);
  }
  void TearDown() override {
    for (auto& s : streams) ::shutdown(s->fd(), SHUT_RDWR);
    for (auto& w : writers) w.join();
    if (proxy) proxy->Pass();
  }

  std::unique_ptr<support::ThreadedServer> sink;
  std::unique_ptr<support::FaultProxy> proxy;
  std::shared_ptr<sshclient::Client> client;
  std::vector<std::shared_ptr<sshclient::Stream>> streams;
  std::vector<std::thread> writers;
};

TEST_F(StuckLinkTest, CloseReturnsWithinSeconds) {
  EXPECT_TRUE(finishesWithin(5s, [c = client] { (void)c->Close(); }));
  EXPECT_TRUE(client->Ended());
}

TEST_F(StuckLinkTest, AKeepaliveVerdictComesInTimeAndEndsTheConnection) {
  auto start = common::Clock::now();
  auto r = client->KeepAlive();
  EXPECT_LT(common::Clock::now() - start, 12s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "SSH keepalive timed out");
  EXPECT_TRUE(finishesWithin(5s, [c = client] { (void)c->Wait(); }));
  auto waited = client->Wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "SSH keepalive timed out");
  EXPECT_TRUE(finishesWithin(5s, [c = client] { (void)c->Close(); }));
}

}  // namespace
