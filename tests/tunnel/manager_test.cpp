// The Manager against a real sshd: a forward to a real HTTP service, one
// tunnel per profile, busy local ports, failed first connections, stopping
// one or all, and overlapping starts for one profile.
#include "tunnel/manager.h"

#include <gtest/gtest.h>

#include <future>

#include "sshclient/errors.h"
#include "support/fault_proxy.h"
#include "support/services.h"
#include "tunnel_fixture.h"

namespace {

using namespace tunneltest;
using tunnel::PortInUseError;

std::string get(int port) {
  auto reply = Exchange(port, "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  return reply ? *reply : "<no reply>";
}

TEST_F(TunnelTest, ForwardsToAServiceBehindSshdAndStops) {
  auto http = support::HttpServer::Start();
  ASSERT_TRUE(http);
  tunnel::Manager m;
  auto cfg = Config(http->port());
  auto [status, err] = m.Start({}, cfg);
  ASSERT_FALSE(err) << err->Message();

  std::string addr = "127.0.0.1:" + std::to_string(cfg.LocalPort);
  tunnel::Status want;
  want.ProfileID = cfg.ID;
  want.State = "connected";
  want.Message = "Connected.";
  want.SSHConnected = true;
  want.ListenerActive = true;
  want.RemoteReachable = true;
  want.LocalAddress = addr;
  want.EndpointHost = "127.0.0.1";
  want.EndpointPort = cfg.LocalPort;
  EXPECT_EQ(tunnel::ToJSON(status), tunnel::ToJSON(want));
  EXPECT_TRUE(m.HasActive());

  for (int i = 0; i < 3; ++i) {
    std::string reply = get(static_cast<int>(cfg.LocalPort));
    EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
    EXPECT_NE(reply.find(http->body()), std::string::npos) << reply;
  }

  // Starting a running profile again leaves it alone, even with another config.
  auto other = cfg;
  other.RemotePort = support::ClosedPort();
  auto [again, againErr] = m.Start({}, other);
  EXPECT_FALSE(againErr);
  EXPECT_EQ(tunnel::ToJSON(again), tunnel::ToJSON(want));
  EXPECT_NE(get(static_cast<int>(cfg.LocalPort)).find(http->body()), std::string::npos);

  auto stopped = m.Stop(cfg.ID);
  EXPECT_EQ(stopped.State, "disconnected");
  EXPECT_EQ(stopped.Message, "Disconnected.");
  EXPECT_FALSE(stopped.ListenerActive);
  EXPECT_FALSE(stopped.SSHConnected);
  EXPECT_EQ(stopped.LocalAddress, "");
  EXPECT_FALSE(m.HasActive());
  EXPECT_TRUE(PortFree(static_cast<int>(cfg.LocalPort)));
  // Stopped tunnels stay registered.
  ASSERT_EQ(m.Statuses().size(), 1u);
  EXPECT_EQ(m.StatusOf(cfg.ID).State, "disconnected");

  // The same port again at once, although the last connections linger in
  // TIME_WAIT on it.
  auto [restarted, restartErr] = m.Start({}, cfg);
  ASSERT_FALSE(restartErr) << restartErr->Message();
  EXPECT_EQ(restarted.State, "connected");
  EXPECT_NE(get(static_cast<int>(cfg.LocalPort)).find(http->body()), std::string::npos);
}

TEST_F(TunnelTest, BusyLocalPorts) {
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo);
  tunnel::Manager m;
  auto a = Config(echo->port(), "profile-a");
  ASSERT_FALSE(m.Start({}, a).second);

  // Another profile on A's port: refused before anything else is looked at
  // (even its invalid remote port), with a status whose every field is empty.
  auto b = Config(echo->port(), "profile-b");
  b.LocalPort = a.LocalPort;
  b.RemotePort = 0;
  auto [bStatus, bErr] = m.Start({}, b);
  ASSERT_TRUE(bErr);
  std::string addr = "127.0.0.1:" + std::to_string(a.LocalPort);
  EXPECT_EQ(bErr->Message(), "local port " + addr + " is already in use");
  ASSERT_TRUE(bErr->Find<PortInUseError>());
  EXPECT_EQ(bErr->Find<PortInUseError>()->Address, addr);
  EXPECT_EQ(tunnel::ToJSON(bStatus), tunnel::ToJSON(tunnel::Status{}));
  EXPECT_EQ(m.StatusOf("profile-a").State, "connected");
  EXPECT_EQ(Exchange(static_cast<int>(a.LocalPort), "still A"), "still A");

  // A port some other program holds: the listen itself fails.
  support::Fd holder = support::ListenLoopback(0);
  ASSERT_TRUE(holder.valid());
  auto c = Config(echo->port(), "profile-c");
  c.LocalPort = support::LocalPort(holder.get());
  auto [cStatus, cErr] = m.Start({}, c);
  ASSERT_TRUE(cErr);
  EXPECT_EQ(cErr->Message(), "local port 127.0.0.1:" + std::to_string(c.LocalPort) + " is already in use");
  EXPECT_TRUE(cErr->Find<PortInUseError>());
  EXPECT_EQ(cStatus.State, "disconnected");
  EXPECT_FALSE(cStatus.ListenerActive);

  // Once A is stopped its port is B's.
  m.Stop("profile-a");
  b.RemotePort = echo->port();
  auto [bAgain, bAgainErr] = m.Start({}, b);
  ASSERT_FALSE(bAgainErr) << bAgainErr->Message();
  EXPECT_EQ(bAgain.State, "connected");
}

TEST_F(TunnelTest, WrongPasswordOnFirstConnectEndsInErrorAndFreesThePort) {
  SKIP_WITHOUT_PASSWORD_LOGIN(*sshd);
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo);
  tunnel::Manager m;
  auto cfg = Config(echo->port());
  cfg.SSH.AuthMethod = "password";
  cfg.SSH.Password = "not-" + *sshd->password();
  auto [status, err] = m.Start({}, cfg);
  ASSERT_TRUE(err);
  ASSERT_TRUE(err->Find<sshclient::AuthError>()) << err->Message();
  EXPECT_EQ(err->Find<sshclient::AuthError>()->kind, "auth_failed");
  EXPECT_EQ(status.State, "error");
  EXPECT_EQ(status.Message, "SSH authentication failed");
  EXPECT_EQ(status.LastError, "SSH authentication failed");
  EXPECT_FALSE(status.ListenerActive);
  EXPECT_EQ(status.LocalAddress, "");
  EXPECT_FALSE(m.HasActive());
  // Free at once, not eventually: Start returned after the wind-down.
  EXPECT_TRUE(PortFree(static_cast<int>(cfg.LocalPort)));
  EXPECT_EQ(m.StatusOf(cfg.ID).LastError, "SSH authentication failed");
  // Stop leaves a tunnel that gave up as it was.
  EXPECT_EQ(m.Stop(cfg.ID).State, "error");

  // The next Start replaces the failed tunnel.
  cfg.SSH.Password = *sshd->password();
  auto [ok, okErr] = m.Start({}, cfg);
  ASSERT_FALSE(okErr) << okErr->Message();
  EXPECT_EQ(ok.State, "connected");
  EXPECT_EQ(Exchange(static_cast<int>(cfg.LocalPort), "by password"), "by password");
}

TEST_F(TunnelTest, StopAllStopsEveryTunnelAndUnknownIdsShowTheDefault) {
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo);
  tunnel::Manager m;
  auto a = Config(echo->port(), "profile-a");
  auto b = Config(echo->port(), "profile-b");
  ASSERT_FALSE(m.Start({}, a).second);
  ASSERT_FALSE(m.Start({}, b).second);
  EXPECT_EQ(m.Statuses().size(), 2u);
  m.StopAll();
  EXPECT_FALSE(m.HasActive());
  for (const auto& s : m.Statuses()) EXPECT_EQ(s.State, "disconnected") << s.ProfileID;
  EXPECT_TRUE(PortFree(static_cast<int>(a.LocalPort)));
  EXPECT_TRUE(PortFree(static_cast<int>(b.LocalPort)));

  EXPECT_EQ(tunnel::ToJSON(m.Stop("never-started")), tunnel::ToJSON(tunnel::DefaultStatus("never-started")));
  EXPECT_EQ(tunnel::ToJSON(m.StatusOf("never-started")), tunnel::ToJSON(tunnel::DefaultStatus("never-started")));
}

TEST_F(TunnelTest, OverlappingStartsForOneProfileDoNotReplaceTheStartingTunnel) {
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo);
  // The SSH server behind a frozen link: the first Start waits in its
  // handshake until the link passes again.
  auto proxy = support::FaultProxy::Start(sshd->port());
  ASSERT_TRUE(proxy);
  proxy->Freeze();
  tunnel::Manager m;
  auto cfg = Config(echo->port(), "profile-a", proxy->port());
  auto first = std::async(std::launch::async, [&] { return m.Start({}, cfg); });
  ASSERT_TRUE(Eventually([&] { return m.StatusOf(cfg.ID).State == "connecting"; }));
  EXPECT_TRUE(m.HasActive());

  // While connecting, local connections are accepted and closed at once.
  EXPECT_TRUE(ClosedAtOnce(static_cast<int>(cfg.LocalPort)));

  auto [second, secondErr] = m.Start({}, cfg);
  EXPECT_FALSE(secondErr);
  EXPECT_EQ(second.State, "connecting");
  // Another profile cannot take the port of a tunnel that is still starting.
  auto other = Config(echo->port(), "profile-b");
  other.LocalPort = cfg.LocalPort;
  EXPECT_TRUE(m.Start({}, other).second->Find<tunnel::PortInUseError>());

  proxy->Pass();
  auto [firstStatus, firstErr] = first.get();
  ASSERT_FALSE(firstErr) << firstErr->Message();
  EXPECT_EQ(firstStatus.State, "connected");
  EXPECT_EQ(Exchange(static_cast<int>(cfg.LocalPort), "after"), "after");
}

}  // namespace
