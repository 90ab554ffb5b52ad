// Shared set-up for the tunnel tests: a real sshd that takes a fresh key,
// tunnel configs that reach it, and polling helpers. Timing is only ever
// asserted as an upper bound with a wide margin; everything else is waited
// for by polling, so a loaded machine slows the tests down without failing
// them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/result.h"
#include "sshclient/public_key.h"
#include "support/eventually.h"
#include "support/key_login.h"
#include "support/keys.h"
#include "support/net.h"
#include "support/sockets.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "tunnel/config.h"
#include "tunnel/tunnel.h"

namespace tunneltest {

using namespace std::chrono_literals;

using support::Eventually;

// True when 127.0.0.1:port can be bound right now (nothing holds it).
inline bool PortFree(int port) { return support::ListenLoopback(port).valid(); }

// Sends data on a fresh connection to the local port, half-closes, and
// returns everything read until the end (nullopt on error or time-out).
inline std::optional<std::string> Exchange(int port, const std::string& data,
                                           std::chrono::milliseconds timeout = 20s) {
  support::Fd fd = support::ConnectLoopback(port);
  if (!fd.valid()) return std::nullopt;
  if (!data.empty() && !support::SendAll(fd.get(), data)) return std::nullopt;
  support::sock::ShutdownWrite(fd.get());
  return support::ReadToEof(fd.get(), timeout);
}

// True when a new connection to the local port is accepted and then ended
// by the far side without any data within the time limit.
inline bool ClosedAtOnce(int port, std::chrono::milliseconds timeout = 5s) {
  support::Fd fd = support::ConnectLoopback(port);
  if (!fd.valid()) return false;
  auto r = support::ReadSome(fd.get(), timeout);
  return r.outcome == support::ReadResult::Outcome::Eof || r.outcome == support::ReadResult::Outcome::Error;
}

// A tunnel made from cfg and started; nullptr, with a test failure, when
// either step fails.
inline std::shared_ptr<tunnel::Tunnel> StartTunnel(const tunnel::Config& cfg) {
  auto t = tunnel::Tunnel::New(cfg);
  EXPECT_TRUE(t) << (t ? "" : t.error().Message());
  if (!t) return nullptr;
  auto s = (*t)->Start({});
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  return s ? *t : nullptr;
}

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd = support::Sshd::Start();
    ASSERT_TRUE(sshd);
    key = support::MakeKey(keys.path());
    ASSERT_TRUE(sshd->AuthorizeKey(key));
  }

  // A config for profile id that reaches sshd (or viaPort in front of it)
  // and forwards a free local port to 127.0.0.1:targetPort.
  tunnel::Config Config(int targetPort, const std::string& id = "profile-a", int viaPort = 0) const {
    tunnel::Config c;
    c.ID = id;
    c.SSH = support::KeyLoginConfig(*sshd, key, viaPort);
    c.RemoteHost = "127.0.0.1";
    c.RemotePort = targetPort;
    c.LocalHost = "127.0.0.1";
    c.LocalPort = support::FindFreePort();
    return c;
  }

  support::TempDir keys;
  std::unique_ptr<support::Sshd> sshd;
  std::filesystem::path key;
};

}  // namespace tunneltest
