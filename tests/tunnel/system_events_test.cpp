// A tunnel through sleep and network changes against a real sshd, the
// events coming through the system watcher's test hook: a wake-up finds a
// frozen link within seconds instead of at the next keepalive; a network
// change ends a wait between redials; an outage longer than every redial,
// reported as no network, is waited out on the same port.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/system_events.h"
#include "support/fault_proxy.h"
#include "support/services.h"
#include "tunnel_fixture.h"

namespace {

using namespace tunneltest;
using common::Clock;
using platform::SystemEvent;

class SystemEventsTest : public TunnelTest {
 protected:
  // Hands the system's events to t, as the application does.
  static std::unique_ptr<platform::Subscription> Follow(const std::shared_ptr<tunnel::Tunnel>& t) {
    return platform::WatchSystem([t](SystemEvent event) { t->OnSystemEvent(event); });
  }
  void TearDown() override {
    // The network is the process's: a failed case must not leave it gone.
    if (!platform::NetworkAvailable()) platform::InjectSystemEvent(SystemEvent::NetworkBack);
  }
};

TEST_F(SystemEventsTest, AWakeUpFindsAFrozenLinkWithinSecondsAndTheTunnelRedials) {
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo);
  auto proxy = support::FaultProxy::Start(sshd->port());
  ASSERT_TRUE(proxy);
  auto cfg = Config(echo->port(), "profile-a", proxy->port());
  // Far longer than the test: only the wake-up can find the frozen link.
  cfg.Keepalive = 300s;
  cfg.MaxReconnects = 100;
  cfg.ReconnectBase = 200ms;
  cfg.SSH.Timeout = 3s;
  auto t = StartTunnel(cfg);
  ASSERT_TRUE(t);
  auto events = Follow(t);
  const int port = static_cast<int>(cfg.LocalPort);
  EXPECT_EQ(Exchange(port, "before"), "before");

  proxy->Freeze();
  const auto woke = Clock::now();
  platform::InjectSystemEvent(SystemEvent::Woke);
  ASSERT_TRUE(Eventually([&] { return t->Status().State == "reconnecting"; }, 20s));
  // Five seconds for the check's answer and a margin for a loaded machine.
  EXPECT_LT(Clock::now() - woke, 9s);
  EXPECT_NE(t->Status().Message.find("SSH connection lost (woke from sleep). Reconnecting"), std::string::npos)
      << t->Status().Message;

  proxy->Pass();
  ASSERT_TRUE(Eventually([&] { return t->Status().State == "connected"; }));
  EXPECT_EQ(t->Status().Message, "Connected.");
  EXPECT_EQ(Exchange(port, "after"), "after");
  EXPECT_TRUE(t->Stop());
}

TEST_F(SystemEventsTest, ANetworkChangeEndsTheWaitBetweenRedials) {
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo);
  auto cfg = Config(echo->port());
  cfg.MaxReconnects = 5;
  // After the first failed redial the next would come 15 s later.
  cfg.ReconnectBase = 60s;
  auto made = tunnel::Tunnel::New(cfg);
  ASSERT_TRUE(made);
  auto t = *made;
  std::atomic<int> waits{0};
  t->SetSleeper([&waits](const common::Token& token, Clock::duration d) {
    ++waits;
    return common::Sleep(token, d);
  });
  ASSERT_TRUE(t->Start({}));
  auto events = Follow(t);
  sshd->Kill();
  ASSERT_TRUE(Eventually([&] { return waits.load() == 1; }));
  ASSERT_TRUE(sshd->Restart());

  const auto changed = Clock::now();
  platform::InjectSystemEvent(SystemEvent::NetworkChanged);
  ASSERT_TRUE(Eventually([&] { return t->Status().State == "connected"; }, 30s));
  EXPECT_LT(Clock::now() - changed, 8s);
  EXPECT_EQ(waits.load(), 1);
  EXPECT_EQ(Exchange(static_cast<int>(cfg.LocalPort), "again"), "again");
  EXPECT_TRUE(t->Stop());
}

TEST_F(SystemEventsTest, AnOutageWithoutNetworkCostsNoRedialsAndEndsOnTheSamePort) {
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo);
  auto cfg = Config(echo->port());
  // With the network there, these would be spent in well under a second.
  cfg.MaxReconnects = 2;
  cfg.ReconnectBase = 100ms;
  auto t = StartTunnel(cfg);
  ASSERT_TRUE(t);
  auto events = Follow(t);
  const int port = static_cast<int>(cfg.LocalPort);
  const std::string addr = t->Status().LocalAddress;
  EXPECT_EQ(Exchange(port, "before"), "before");

  platform::InjectSystemEvent(SystemEvent::NetworkLost);
  sshd->Kill();
  ASSERT_TRUE(Eventually([&] {
    return t->Status().Message == "Waiting for the network. Reconnecting when it is back.";
  }));
  // Longer than every redial with its waits would take.
  std::this_thread::sleep_for(2s);
  auto s = t->Status();
  EXPECT_EQ(s.State, "reconnecting");
  EXPECT_EQ(s.Message, "Waiting for the network. Reconnecting when it is back.");
  EXPECT_TRUE(t->Active());
  EXPECT_TRUE(s.ListenerActive);
  EXPECT_TRUE(ClosedAtOnce(port));

  ASSERT_TRUE(sshd->Restart());
  platform::InjectSystemEvent(SystemEvent::NetworkBack);
  ASSERT_TRUE(Eventually([&] { return t->Status().State == "connected"; }, 30s));
  EXPECT_EQ(t->Status().LocalAddress, addr);
  // Requests and answers on fresh connections, as a database client makes.
  for (const char* query : {"SELECT 1;", "SELECT now();", "COMMIT;"}) EXPECT_EQ(Exchange(port, query), query);
  EXPECT_TRUE(t->Stop());
}

}  // namespace
