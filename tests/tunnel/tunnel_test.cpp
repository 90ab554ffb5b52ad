// The life of one tunnel against a real sshd: losing the server and getting
// it back, giving up, the redial schedule, keepalives over a frozen link,
// stopping and cancelling at awkward moments.
#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "support/fault_proxy.h"
#include "support/services.h"
#include "tunnel_fixture.h"

namespace {

using namespace tunneltest;
using common::Clock;

std::shared_ptr<tunnel::Tunnel> newTunnel(const tunnel::Config& cfg) {
  auto t = tunnel::Tunnel::New(cfg);
  EXPECT_TRUE(t) << (t ? "" : t.error().Message());
  return t ? *t : nullptr;
}

// Records every wait the supervisor asks for, with the status shown at that
// moment, and returns at once (or waits for real when asked to).
struct SleepRecorder {
  std::mutex mu;
  std::vector<Clock::duration> delays;
  std::vector<tunnel::Status> shown;
  std::atomic<bool> waitForReal{false};
  std::atomic<int> waiting{0};

  void attach(const std::shared_ptr<tunnel::Tunnel>& t) {
    tunnel::Tunnel* raw = t.get();
    t->SetSleeper([this, raw](const common::Token& token, Clock::duration d) {
      {
        std::lock_guard<std::mutex> g(mu);
        delays.push_back(d);
        shown.push_back(raw->Status());
      }
      if (!waitForReal) return !token.Done();
      ++waiting;
      bool slept = common::Sleep(token, d);
      --waiting;
      return slept;
    });
  }
};

TEST_F(TunnelTest, ReconnectsToARestartedServerOnTheSameLocalPort) {
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo);
  auto cfg = Config(echo->port());
  cfg.MaxReconnects = 1000;
  cfg.ReconnectBase = 100ms;
  auto t = newTunnel(cfg);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Start({}));
  const int port = static_cast<int>(cfg.LocalPort);
  const std::string addr = t->Status().LocalAddress;
  EXPECT_EQ(addr, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(Exchange(port, "before"), "before");

  sshd->Kill();
  ASSERT_TRUE(Eventually([&] { return t->Status().ReconnectAttempt >= 2; }));
  auto s = t->Status();
  EXPECT_EQ(s.State, "reconnecting");
  EXPECT_TRUE(t->Active());
  EXPECT_TRUE(s.ListenerActive);
  EXPECT_FALSE(s.SSHConnected);
  EXPECT_EQ(s.LocalAddress, addr);
  EXPECT_EQ(s.Message, "SSH connection lost. Reconnecting (attempt " + std::to_string(s.ReconnectAttempt) +
                           " of 1000).");
  // The port stays the tunnel's, and what connects meanwhile is closed.
  EXPECT_FALSE(PortFree(port));
  EXPECT_TRUE(ClosedAtOnce(port));

  ASSERT_TRUE(sshd->Restart());
  ASSERT_TRUE(Eventually([&] { return t->Status().State == "connected"; }));
  s = t->Status();
  EXPECT_EQ(s.Message, "Connected.");
  EXPECT_EQ(s.ReconnectAttempt, 0);
  EXPECT_EQ(s.LocalAddress, addr);
  EXPECT_TRUE(s.SSHConnected);
  EXPECT_EQ(Exchange(port, "after"), "after");
  EXPECT_TRUE(t->Stop());
  EXPECT_EQ(t->Status().State, "disconnected");
}

TEST_F(TunnelTest, WithoutReconnectsALostConnectionIsAnErrorAndTheListenerCloses) {
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo);
  auto cfg = Config(echo->port());
  cfg.MaxReconnects = 0;
  auto t = newTunnel(cfg);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Start({}));
  sshd->Kill();
  ASSERT_TRUE(Eventually([&] { return !t->Active() && !t->Status().ListenerActive; }));
  auto s = t->Status();
  EXPECT_EQ(s.State, "error");
  EXPECT_EQ(s.Message, "SSH connection lost");
  EXPECT_EQ(s.LastError, "SSH connection lost");
  EXPECT_FALSE(s.ListenerActive);
  EXPECT_EQ(s.LocalAddress, "");
  EXPECT_TRUE(Eventually([&] { return PortFree(static_cast<int>(cfg.LocalPort)); }, 5s));
  // A tunnel runs once.
  auto again = t->Start({});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "tunnel has already been started");
  // Stop keeps what the tunnel gave up with.
  EXPECT_TRUE(t->Stop());
  EXPECT_EQ(tunnel::ToJSON(t->Status()), tunnel::ToJSON(s));
}

TEST_F(TunnelTest, RedialScheduleGrowsByTheBaseUpToFifteenSecondsThenGivesUp) {
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo);
  struct Case {
    long long maxReconnects;
    std::chrono::milliseconds base;
    std::vector<Clock::duration> waits;
  } cases[] = {
      {3, 1s, {1s, 2s}},
      {4, 10s, {10s, 15s, 15s}},
      {6, 4s, {4s, 8s, 12s, 15s, 15s}},
      {1, 1s, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.maxReconnects << " x " << tc.base.count() << "ms");
    if (!sshd->Running()) {
      ASSERT_TRUE(sshd->Restart());
    }
    auto cfg = Config(echo->port());
    cfg.MaxReconnects = tc.maxReconnects;
    cfg.ReconnectBase = tc.base;
    auto t = newTunnel(cfg);
    ASSERT_TRUE(t);
    SleepRecorder rec;
    rec.attach(t);
    ASSERT_TRUE(t->Start({}));
    sshd->Kill();
    ASSERT_TRUE(Eventually([&] { return !t->Active() && !t->Status().ListenerActive; }));

    std::lock_guard<std::mutex> g(rec.mu);
    EXPECT_EQ(rec.delays, tc.waits);
    // While waiting after redial k the status names attempt k.
    for (std::size_t k = 0; k < rec.shown.size(); ++k) {
      EXPECT_EQ(rec.shown[k].State, "reconnecting");
      EXPECT_EQ(rec.shown[k].ReconnectAttempt, static_cast<long long>(k + 1));
      EXPECT_EQ(rec.shown[k].Message, "SSH connection lost. Reconnecting (attempt " + std::to_string(k + 1) +
                                          " of " + std::to_string(tc.maxReconnects) + ").");
    }
    auto s = t->Status();
    EXPECT_EQ(s.State, "error");
    // The last redial's own failure follows: usually a refused connect, but
    // one that races the listener's death is reset during the handshake.
    std::string prefix = "SSH connection lost and reconnection stopped after " +
                         std::to_string(tc.maxReconnects) + " attempts: ";
    EXPECT_EQ(s.Message.rfind(prefix, 0), 0u) << s.Message;
    EXPECT_EQ(s.LastError, s.Message);
    EXPECT_FALSE(s.ListenerActive);
  }
}

TEST_F(TunnelTest, StopDuringARedialWaitEndsAtOnce) {
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo);
  auto cfg = Config(echo->port());
  cfg.MaxReconnects = 5;
  cfg.ReconnectBase = 60s;
  auto t = newTunnel(cfg);
  ASSERT_TRUE(t);
  SleepRecorder rec;
  rec.waitForReal = true;
  rec.attach(t);
  ASSERT_TRUE(t->Start({}));
  sshd->Kill();
  ASSERT_TRUE(Eventually([&] { return rec.waiting.load() == 1; }));
  EXPECT_EQ(t->Status().ReconnectAttempt, 1);

  auto began = Clock::now();
  EXPECT_TRUE(t->Stop());
  EXPECT_LT(Clock::now() - began, 5s);  // not the minute the wait was for
  auto s = t->Status();
  EXPECT_EQ(s.State, "disconnected");
  EXPECT_EQ(s.Message, "Disconnected.");
  EXPECT_EQ(s.ReconnectAttempt, 0);
  EXPECT_EQ(s.LastError, "");
  EXPECT_FALSE(t->Active());
  EXPECT_TRUE(PortFree(static_cast<int>(cfg.LocalPort)));
}

TEST_F(TunnelTest, AServerThatStopsAnsweringKeepalivesIsDroppedAndRedialled) {
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo);
  auto proxy = support::FaultProxy::Start(sshd->port());
  ASSERT_TRUE(proxy);
  auto cfg = Config(echo->port(), "profile-a", proxy->port());
  cfg.Keepalive = 1s;
  cfg.MaxReconnects = 100;
  cfg.ReconnectBase = 200ms;
  cfg.SSH.Timeout = 3s;
  auto t = newTunnel(cfg);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Start({}));
  EXPECT_EQ(Exchange(static_cast<int>(cfg.LocalPort), "live"), "live");

  proxy->Freeze();
  auto frozen = Clock::now();
  // One interval until the next keepalive, ten seconds for its answer, and
  // a wide margin for a loaded machine.
  ASSERT_TRUE(Eventually([&] { return t->Status().State == "reconnecting"; }, 25s));
  EXPECT_LT(Clock::now() - frozen, 1s + 10s + 6s);
  EXPECT_GE(Clock::now() - frozen, 1s);

  proxy->Pass();
  ASSERT_TRUE(Eventually([&] { return t->Status().State == "connected"; }));
  EXPECT_EQ(Exchange(static_cast<int>(cfg.LocalPort), "again"), "again");
}

TEST_F(TunnelTest, CancellingTheCallersTokenWhileStartWaitsStopsTheTunnel) {
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo);
  auto proxy = support::FaultProxy::Start(sshd->port());
  ASSERT_TRUE(proxy);
  proxy->Freeze();
  auto cfg = Config(echo->port(), "profile-a", proxy->port());
  cfg.SSH.Timeout = 3s;  // the handshake in progress may hold the stop this long
  auto t = newTunnel(cfg);
  ASSERT_TRUE(t);
  auto [token, cancel] = common::WithCancel({});
  auto started = std::async(std::launch::async, [&, tok = token] { return t->Start(tok); });
  ASSERT_TRUE(Eventually([&] { return t->Status().State == "connecting"; }));
  auto began = Clock::now();
  cancel();
  auto s = started.get();
  EXPECT_LT(Clock::now() - began, 3s + 5s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(common::IsCancellation(s.error())) << s.error().Message();
  EXPECT_EQ(t->Status().State, "disconnected");
  EXPECT_EQ(t->Status().LastError, "");
  EXPECT_FALSE(t->Active());
  EXPECT_TRUE(PortFree(static_cast<int>(cfg.LocalPort)));
}

TEST_F(TunnelTest, StartTwiceIsRefused) {
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo);
  auto t = newTunnel(Config(echo->port()));
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Start({}));
  auto again = t->Start({});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "tunnel is already running");
  EXPECT_TRUE(t->Stop());
  EXPECT_TRUE(t->Stop());
  again = t->Start({});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "tunnel has already been started");
}

TEST_F(TunnelTest, AnUnreachableTargetIsReportedUntilARedialFindsItReachable) {
  int target = support::FindFreePort();
  auto cfg = Config(target);
  cfg.MaxReconnects = 1000;
  cfg.ReconnectBase = 100ms;
  auto t = newTunnel(cfg);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Start({}));
  auto s = t->Status();
  EXPECT_EQ(s.State, "connected");
  EXPECT_TRUE(s.SSHConnected);
  EXPECT_FALSE(s.RemoteReachable);
  EXPECT_EQ(s.Message, "SSH tunnel is listening on 127.0.0.1:" + std::to_string(cfg.LocalPort) +
                           ", but 127.0.0.1:" + std::to_string(target) + " is not reachable from the SSH server.");
  // Each local connection ends at once; the tunnel stays as it is.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ClosedAtOnce(static_cast<int>(cfg.LocalPort)));
  EXPECT_EQ(t->Status().State, "connected");

  // The service comes up; the probe after the next connect sees it.
  support::Fd service = support::ListenLoopback(target);
  ASSERT_TRUE(service.valid());
  sshd->Kill();
  ASSERT_TRUE(Eventually([&] { return t->Status().State == "reconnecting"; }));
  ASSERT_TRUE(sshd->Restart());
  ASSERT_TRUE(Eventually([&] { return t->Status().State == "connected"; }));
  s = t->Status();
  EXPECT_TRUE(s.RemoteReachable);
  EXPECT_EQ(s.Message, "Connected.");
}

}  // namespace
