// The tunnel's configuration rules and defaults, the status record's JSON
// form, and how a busy port is recognised and reported.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "platform/net.h"
#include "support/net.h"
#include "tunnel/addr_in_use.h"
#include "tunnel/config.h"
#include "tunnel/manager.h"
#include "tunnel/tunnel.h"

namespace {

using namespace std::chrono_literals;

tunnel::Config validConfig() {
  tunnel::Config c;
  c.ID = "p";
  c.SSH.Host = "ssh.example";
  c.SSH.HostKeyCheck = [](const std::string&, const std::string&, const sshclient::PublicKey&) {
    return common::Ok();
  };
  c.RemoteHost = "127.0.0.1";
  c.RemotePort = 8090;
  c.LocalHost = "127.0.0.1";
  c.LocalPort = 18090;
  return c;
}

TEST(TunnelConfig, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(tunnel::Config&)> change;
    std::string want;  // empty: accepted
  } cases[] = {
      {"valid", [](tunnel::Config&) {}, ""},
      {"empty local host means loopback", [](tunnel::Config& c) { c.LocalHost = ""; }, ""},
      {"localhost", [](tunnel::Config& c) { c.LocalHost = "localhost"; }, "local listener must bind to 127.0.0.1"},
      {"any address", [](tunnel::Config& c) { c.LocalHost = "0.0.0.0"; }, "local listener must bind to 127.0.0.1"},
      {"ipv6 loopback", [](tunnel::Config& c) { c.LocalHost = "::1"; }, "local listener must bind to 127.0.0.1"},
      {"port 1023", [](tunnel::Config& c) { c.LocalPort = 1023; }, "local port must be between 1024 and 65535"},
      {"port 65536", [](tunnel::Config& c) { c.LocalPort = 65536; }, "local port must be between 1024 and 65535"},
      {"port 1024", [](tunnel::Config& c) { c.LocalPort = 1024; }, ""},
      {"port 65535", [](tunnel::Config& c) { c.LocalPort = 65535; }, ""},
      {"no remote host", [](tunnel::Config& c) { c.RemoteHost = ""; }, "remote host is required"},
      {"blank remote host is not trimmed", [](tunnel::Config& c) { c.RemoteHost = " "; }, ""},
      {"remote port 0", [](tunnel::Config& c) { c.RemotePort = 0; }, "remote port 0 is invalid"},
      {"remote port 65536", [](tunnel::Config& c) { c.RemotePort = 65536; }, "remote port 65536 is invalid"},
      {"remote port -5", [](tunnel::Config& c) { c.RemotePort = -5; }, "remote port -5 is invalid"},
      {"no SSH host", [](tunnel::Config& c) { c.SSH.Host = ""; }, "SSH host is required"},
      {"no host key check", [](tunnel::Config& c) { c.SSH.HostKeyCheck = nullptr; },
       "SSH host key verification is not configured"},
      // The first failing rule wins.
      {"local host before port", [](tunnel::Config& c) { c.LocalHost = "0.0.0.0"; c.LocalPort = 1; },
       "local listener must bind to 127.0.0.1"},
      {"remote before SSH", [](tunnel::Config& c) { c.RemotePort = 0; c.SSH.Host = ""; },
       "remote port 0 is invalid"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tunnel::Config c = validConfig();
    tc.change(c);
    auto t = tunnel::Tunnel::New(c);
    if (tc.want.empty()) {
      ASSERT_TRUE(t) << t.error().Message();
      EXPECT_EQ((*t)->Status().State, "disconnected");
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(), tc.want);
    }
  }
}

TEST(TunnelConfig, ManagerRefusesInvalidConfigWithEmptyStatus) {
  tunnel::Manager m;
  tunnel::Config c = validConfig();
  c.LocalHost = "localhost";
  auto [status, err] = m.Start({}, c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "local listener must bind to 127.0.0.1");
  EXPECT_EQ(tunnel::ToJSON(status), tunnel::ToJSON(tunnel::Status{}));
  // Nothing was registered: the profile shows the default status.
  EXPECT_EQ(tunnel::ToJSON(m.StatusOf("p")), tunnel::ToJSON(tunnel::DefaultStatus("p")));
  EXPECT_TRUE(m.Statuses().empty());
}

TEST(TunnelConfig, DefaultsAndInitialStatus) {
  tunnel::Config c = validConfig();
  c.LocalHost = "";
  c.Keepalive = -1s;
  c.ProbeTimeout = 0s;
  c.ReconnectBase = -3s;
  c.MaxReconnects = -2;
  auto t = tunnel::Tunnel::New(c);
  ASSERT_TRUE(t);
  const tunnel::Config& got = (*t)->config();
  EXPECT_EQ(got.LocalHost, "127.0.0.1");
  EXPECT_EQ(got.Keepalive, 30s);
  EXPECT_EQ(got.ProbeTimeout, 5s);
  EXPECT_EQ(got.ReconnectBase, 1s);
  EXPECT_EQ(got.MaxReconnects, -2);  // no default: none is none

  tunnel::Status want;
  want.ProfileID = "p";
  want.State = "disconnected";
  want.Message = "Disconnected.";
  want.EndpointHost = "127.0.0.1";
  want.EndpointPort = 18090;
  EXPECT_EQ(tunnel::ToJSON((*t)->Status()), tunnel::ToJSON(want));
  EXPECT_FALSE((*t)->Active());
  EXPECT_EQ((*t)->LocalPort(), 18090);
  // Stop on a tunnel that never started returns at once and changes nothing.
  EXPECT_TRUE((*t)->Stop());
  EXPECT_EQ(tunnel::ToJSON((*t)->Status()), tunnel::ToJSON(want));
  // A stopped tunnel never opens its listener.
  auto s = (*t)->Start({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "tunnel stopped");
}

TEST(TunnelStatus, JsonHasAllElevenKeysInOrder) {
  tunnel::Status s;
  s.ProfileID = "0123";
  s.State = "reconnecting";
  s.Message = "SSH connection lost. Reconnecting (attempt 2 of 5).";
  s.SSHConnected = false;
  s.ListenerActive = true;
  s.LocalAddress = "127.0.0.1:18090";
  s.EndpointHost = "127.0.0.1";
  s.EndpointPort = 18090;
  s.ReconnectAttempt = 2;
  EXPECT_EQ(tunnel::ToJSON(s).dump(),
            R"({"profileId":"0123","state":"reconnecting",)"
            R"("message":"SSH connection lost. Reconnecting (attempt 2 of 5).",)"
            R"("sshConnected":false,"listenerActive":true,"remoteReachable":false,)"
            R"("localAddress":"127.0.0.1:18090","endpointHost":"127.0.0.1","endpointPort":18090,)"
            R"("lastError":"","reconnectAttempt":2})");
  // An empty record still has every key, with booleans as booleans.
  auto empty = tunnel::ToJSON(tunnel::Status{});
  EXPECT_EQ(empty.size(), 11u);
  EXPECT_TRUE(empty["sshConnected"].is_boolean());
  EXPECT_TRUE(empty["endpointPort"].is_number_integer());
  EXPECT_EQ(tunnel::ToJSON(tunnel::DefaultStatus("x")).dump(),
            R"({"profileId":"x","state":"disconnected","message":"Disconnected.","sshConnected":false,)"
            R"("listenerActive":false,"remoteReachable":false,"localAddress":"","endpointHost":"127.0.0.1",)"
            R"("endpointPort":0,"lastError":"","reconnectAttempt":0})");
}

TEST(TunnelPortInUse, ErrorTextAndRecord) {
  common::Error e = common::Wrap(tunnel::MakePortInUseError("127.0.0.1:18090"), "connect");
  EXPECT_EQ(e.Message(), "connect: local port 127.0.0.1:18090 is already in use");
  ASSERT_TRUE(e.Find<tunnel::PortInUseError>());
  EXPECT_EQ(e.Find<tunnel::PortInUseError>()->Address, "127.0.0.1:18090");
  EXPECT_EQ(tunnel::MakePortInUseError("").Message(), "local port is already in use");
}

TEST(TunnelPortInUse, RecognisesEachSystemsWording) {
  struct Case {
    common::Error err;
    bool want;
  } cases[] = {
      {common::ErrnoErr(EADDRINUSE, "bind"), true},
      {common::Wrap(common::ErrnoErr(EADDRINUSE), "listen"), true},
      {common::Error("listen tcp 127.0.0.1:8090: bind: address already in use"), true},
      {common::Error("listen tcp 127.0.0.1:8090: bind: Only one usage of each socket address "
                     "(protocol/network address/port) is normally permitted."),
       true},
      {common::ErrnoErr(EACCES, "bind"), false},
      {common::Error("bind: cannot assign requested address"), false},
  };
  for (const auto& tc : cases) EXPECT_EQ(tunnel::isAddrInUse(tc.err), tc.want) << tc.err.Message();

  // And the real thing: a port another socket holds.
  support::Fd holder = support::ListenLoopback(0);
  ASSERT_TRUE(holder.valid());
  auto ln = platform::ListenTCP("127.0.0.1", support::LocalPort(holder.get()));
  ASSERT_FALSE(ln);
  EXPECT_TRUE(tunnel::isAddrInUse(ln.error())) << ln.error().Message();
}

}  // namespace
