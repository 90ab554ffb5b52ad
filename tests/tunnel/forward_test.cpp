// Forwarded connections against a real sshd and real services: half-closes,
// a refusing target, many connections at once, and Stop with connections
// open.
#include <atomic>
#include <gtest/gtest.h>


#include <thread>
#include <vector>

#include "support/services.h"
#include "support/sockets.h"
#include "tunnel/tunnel.h"
#include "tunnel_fixture.h"

namespace {

using namespace tunneltest;

TEST_F(TunnelTest, AClientThatHalfClosesStillGetsTheWholeReply) {
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo);
  auto cfg = Config(echo->port());
  auto t = StartTunnel(cfg);
  ASSERT_TRUE(t);

  // More than any window or socket buffer holds, so backpressure has to
  // work in both directions while the request is still going out.
  std::string request(8 << 20, '\0');
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>('a' + (i * 7919) % 26);
  support::Fd fd = support::ConnectLoopback(static_cast<int>(cfg.LocalPort));
  ASSERT_TRUE(fd.valid());
  std::thread sender([&] {
    EXPECT_TRUE(support::SendAll(fd.get(), request));
    support::sock::ShutdownWrite(fd.get());
  });
  auto reply = support::ReadToEof(fd.get(), 60s);
  sender.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), request.size());
  EXPECT_TRUE(*reply == request);

  // The other direction: a server that answers and closes first.
  auto http = support::HttpServer::Start();
  ASSERT_TRUE(http);
  auto httpCfg = Config(http->port(), "profile-http");
  auto ht = StartTunnel(httpCfg);
  ASSERT_TRUE(ht);
  support::Fd c = support::ConnectLoopback(static_cast<int>(httpCfg.LocalPort));
  ASSERT_TRUE(support::SendAll(c.get(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto page = support::ReadToEof(c.get(), 20s);
  ASSERT_TRUE(page);
  EXPECT_NE(page->find(http->body()), std::string::npos);
}

TEST_F(TunnelTest, ATargetThatRefusesClosesEachConnectionAndTheTunnelStaysConnected) {
  auto cfg = Config(support::ClosedPort());
  auto t = StartTunnel(cfg);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->Status().RemoteReachable);
  for (int i = 0; i < 5; ++i) {
    support::Fd fd = support::ConnectLoopback(static_cast<int>(cfg.LocalPort));
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(support::SendAll(fd.get(), "hello?"));
    auto r = support::ReadSome(fd.get(), 10s);
    EXPECT_NE(r.outcome, support::ReadResult::Outcome::Timeout);
    EXPECT_NE(r.outcome, support::ReadResult::Outcome::Data);
  }
  EXPECT_TRUE(Eventually([&] { return t->ConnectionCount() == 0; }));
  EXPECT_EQ(t->Status().State, "connected");
  EXPECT_TRUE(t->Status().SSHConnected);
}

TEST_F(TunnelTest, StopClosesEveryForwardedConnectionBeforeReturning) {
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo);
  auto cfg = Config(echo->port());
  auto t = StartTunnel(cfg);
  ASSERT_TRUE(t);

  // Opened together, so several channel opens are in flight at once.
  constexpr int kConns = 64;
  std::vector<support::Fd> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(support::ConnectLoopback(static_cast<int>(cfg.LocalPort)));
    ASSERT_TRUE(conns.back().valid());
    ASSERT_TRUE(support::SendAll(conns.back().get(), "#" + std::to_string(1000 + i)));
  }
  for (int i = 0; i < kConns; ++i) {
    auto got = support::ReadExactly(conns[i].get(), 5, 20s);
    EXPECT_EQ(got, "#" + std::to_string(1000 + i));
  }
  EXPECT_EQ(t->ConnectionCount(), static_cast<std::size_t>(kConns));
  EXPECT_EQ(echo->ConnectionCount(), static_cast<std::size_t>(kConns));

  EXPECT_TRUE(t->Stop());
  EXPECT_EQ(t->ConnectionCount(), 0u);
  for (auto& c : conns) {
    auto r = support::ReadSome(c.get(), 5s);
    EXPECT_TRUE(r.outcome == support::ReadResult::Outcome::Eof || r.outcome == support::ReadResult::Outcome::Error);
  }
  EXPECT_EQ(t->Status().State, "disconnected");
  EXPECT_TRUE(PortFree(static_cast<int>(cfg.LocalPort)));
}

}  // namespace

namespace {

using namespace tunneltest;

// A service that reads everything until the end of data and only then
// answers with the number of bytes it got: an upload, as a file transfer
// or a database COPY sends it. It serves one connection after another, so
// the tunnel's own reachability probe does not use it up.
class CountingSink {
 public:
  CountingSink() : listener_(support::ListenLoopback(0)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        std::vector<support::sock::PollItem> p{{listener_.get(), support::sock::kIn}};
        if (!support::sock::Poll(p, 100) || p[0].revents == 0) continue;
        support::Fd c(support::sock::AcceptBlocking(listener_.get()));
        std::size_t total = 0;
        for (;;) {
          auto r = support::ReadSome(c.get(), 30s);
          if (r.outcome != support::ReadResult::Outcome::Data) break;
          total += r.data.size();
        }
        support::SendAll(c.get(), std::to_string(total));
      }
    });
  }
  ~CountingSink() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return support::LocalPort(listener_.get()); }

 private:
  support::Fd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An upload much larger than the SSH window: writes that only partly fit the
// window must resume when the server grows it.
TEST_F(TunnelTest, AnUploadLargerThanTheWindowArrivesWhole) {
  CountingSink sink;
  auto cfg = Config(sink.port());
  auto t = tunnel::Tunnel::New(cfg);
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->Start({}));
  std::string data(32 << 20, 'u');
  support::Fd fd = support::ConnectLoopback(static_cast<int>(cfg.LocalPort));
  ASSERT_TRUE(fd.valid());
  std::thread sender([&] {
    if (support::SendAll(fd.get(), data)) support::sock::ShutdownWrite(fd.get());
  });
  auto reply = support::ReadToEof(fd.get(), 30s);
  // Unblocks the sender should the upload have stalled.
  support::sock::ShutdownBoth(fd.get());
  sender.join();
  EXPECT_EQ(reply, std::to_string(data.size()));
}

}  // namespace
