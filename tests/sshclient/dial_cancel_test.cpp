// A dial stuck in the SSH handshake (a server that accepts the connection
// and never answers, as a frozen link or a black-holed host does) ends as
// soon as its token is cancelled, with the cancellation, not after the
// connect time limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "sshclient/client.h"
#include "support/threaded_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(DialCancel, CancellingTheTokenEndsAStuckHandshakeAtOnce) {
  auto silent = support::ThreadedServer::Start(&support::ThreadedServer::HoldOpen);
  ASSERT_TRUE(silent);
  sshclient::Config cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = silent->port();
  cfg.User = "nobody";
  cfg.AuthMethod = "password";
  cfg.Password = "unused";
  cfg.Timeout = 20s;
  cfg.HostKeyCheck = [](const std::string&, const std::string&, const sshclient::PublicKey&) {
    return common::Ok();
  };

  auto [token, cancel] = common::WithCancel({});
  std::atomic<Clock::rep> cancelledAt{0};
  std::thread canceller([&, c = cancel] {
    // The server has the connection: the dial waits in the handshake.
    if (eventually([&] { return silent->AcceptedCount() >= 1; }, 10s)) {
      cancelledAt = Clock::now().time_since_epoch().count();
      c();
    }
  });
  auto r = sshclient::Dial(token, cfg);
  auto ended = Clock::now();
  canceller.join();
  ASSERT_NE(cancelledAt.load(), 0) << "the server never saw the connection";
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is<common::CancelledError>()) << r.error().Message();
  EXPECT_LT(ended - Clock::time_point(Clock::duration(cancelledAt.load())), 2s);
}

}  // namespace
