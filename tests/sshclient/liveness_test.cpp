// The client's loop under conditions that used to hold it up or leak: a link
// that stops taking data while the loop sends, local sides that end while
// the channel stays open, and sockets left open after a connection ended.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "sshclient/client_fixture.h"
#include "support/fault_proxy.h"
#include "support/process_stats.h"
#include "support/sockets.h"
#include "support/threaded_server.h"

namespace {

using namespace std::chrono_literals;
using sshclienttest::SshClientTest;

std::chrono::milliseconds cpuOver(std::chrono::milliseconds span) {
  auto before = support::ProcessCpuTime();
  std::this_thread::sleep_for(span);
  return support::ProcessCpuTime() - before;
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
  const size_t before = support::OpenDescriptorCount();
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
  EXPECT_EQ(support::OpenDescriptorCount(), before);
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
  std::vector<support::sock::PollItem> p{{listener.get(), support::sock::kIn}};
  ASSERT_TRUE(support::sock::Poll(p, 5000));
  ASSERT_NE(p[0].revents, 0);
  platform::UniqueFd accepted(support::sock::AcceptBlocking(listener.get()));
  ASSERT_TRUE(c->Forward({}, "127.0.0.1", target->port(), std::move(accepted), [] {}));
  support::sock::ShutdownWrite(client.get());
  std::this_thread::sleep_for(200ms);
  support::sock::ResetOnClose(client.get());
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
    for (auto& s : streams) support::sock::ShutdownBoth(s->fd());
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
