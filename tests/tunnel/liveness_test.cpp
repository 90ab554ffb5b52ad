// Tunnels under load and failure: bulk uploads that half-close, hundreds of
// clients at once, a link that freezes while data flows, and a server that
// dies with a reply on its way.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "support/fault_proxy.h"
#include "support/sockets.h"
#include "support/tcp_state.h"
#include "support/threaded_server.h"
#include "tunnel/tunnel.h"
#include "tunnel_fixture.h"

namespace {

using namespace tunneltest;

// Sends data on a fresh connection, half-closes, and returns the answer read
// to the end; the send runs beside the read, as a real client's would.
std::optional<std::string> upload(int port, const std::string& data) {
  support::Fd fd = support::ConnectLoopback(port);
  if (!fd.valid()) return std::nullopt;
  std::thread sender([&] {
    if (support::SendAll(fd.get(), data)) support::sock::ShutdownWrite(fd.get());
  });
  auto reply = support::ReadToEof(fd.get(), 60s);
  // Unblocks the sender should the upload have stalled.
  support::sock::ShutdownBoth(fd.get());
  sender.join();
  return reply;
}

// A server that re-exchanges keys every few megabytes: during a re-exchange
// libssh takes no channel data although the window is open, the moment a
// pipe's wait for the window was once lost.
void rekeyOften(std::unique_ptr<support::Sshd>& sshd, const std::filesystem::path& key) {
  support::SshdOptions opts;
  opts.extraConfig = {"RekeyLimit 4M"};
  sshd = support::Sshd::Start(opts);
  ASSERT_TRUE(sshd);
  ASSERT_TRUE(sshd->AuthorizeKey(key));
}

// The window waits of an upload must always resume, however the window
// adjust, a key re-exchange and the end of data fall between loop turns.
TEST_F(TunnelTest, BulkUploadsThatHalfCloseAllFinish) {
  rekeyOften(sshd, key);
  auto sink = support::ThreadedServer::Start(&support::ThreadedServer::CountUpload);
  ASSERT_TRUE(sink);
  auto cfg = Config(sink->port());
  auto t = StartTunnel(cfg);
  ASSERT_TRUE(t);
  std::string data(48 << 20, 'u');
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(upload(static_cast<int>(cfg.LocalPort), data), std::to_string(data.size())) << "upload " << i;
  }
  EXPECT_TRUE(t->Stop());
}

TEST_F(TunnelTest, HundredsOfClientsAtOnceAllFinish) {
  rekeyOften(sshd, key);
  auto sink = support::ThreadedServer::Start(&support::ThreadedServer::CountUpload);
  ASSERT_TRUE(sink);
  auto cfg = Config(sink->port());
  auto t = StartTunnel(cfg);
  ASSERT_TRUE(t);
  constexpr int kClients = 300;
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        std::string data(256 * 1024 + i, 'c');
        if (upload(static_cast<int>(cfg.LocalPort), data) == std::to_string(data.size())) ++ok;
      });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(ok, kClients) << "round " << round;
  }
  EXPECT_TRUE(t->Stop());
}

// A link that goes silent while data flows: the keepalive's verdict comes
// in time even when the loop is held inside a send, and Stop returns.
class FrozenLinkTest : public TunnelTest {
 protected:
  void TearDown() override {
    for (auto& c : conns) support::sock::ShutdownBoth(c->get());
    for (auto& c : clients) c.join();
    if (proxy) proxy->Pass();
    TunnelTest::TearDown();
  }

  // A tunnel to a target through the fault proxy, redialling for ever with
  // a 1 s keepalive, carrying `count` clients that upload or download
  // without end.
  void startLoaded(support::ThreadedServer::Handler target, bool clientsUpload, int count,
                   std::chrono::milliseconds handshakeLimit) {
    server = support::ThreadedServer::Start(std::move(target));
    ASSERT_TRUE(server);
    proxy = support::FaultProxy::Start(sshd->port());
    ASSERT_TRUE(proxy);
    cfg = Config(server->port(), "profile-a", proxy->port());
    cfg.Keepalive = 1s;
    cfg.MaxReconnects = 100;
    cfg.SSH.Timeout = handshakeLimit;
    t = StartTunnel(cfg);
    ASSERT_TRUE(t);
    for (int i = 0; i < count; ++i) {
      auto fd = std::make_shared<support::Fd>(support::ConnectLoopback(static_cast<int>(cfg.LocalPort)));
      ASSERT_TRUE(fd->valid());
      conns.push_back(fd);
      clients.emplace_back([fd, clientsUpload] {
        std::string chunk(256 * 1024, 'f');
        for (;;) {
          if (clientsUpload) {
            if (!support::SendAll(fd->get(), chunk)) return;
          } else if (support::sock::RecvWait(fd->get(), chunk.data(), chunk.size()) <= 0) {
            return;
          }
        }
      });
    }
  }

  void run(support::ThreadedServer::Handler target, bool clientsUpload) {
    // A redial meets the frozen proxy too; its handshake limit bounds Stop.
    startLoaded(std::move(target), clientsUpload, 8, 3s);
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(1500ms);
    proxy->Freeze();
    auto frozen = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually([&] { return t->Status().State == "reconnecting"; }, 1s + 10s + 4s));
    EXPECT_LT(std::chrono::steady_clock::now() - frozen, 1s + 10s + 4s);

    auto stop = std::async(std::launch::async, [tun = t] { (void)tun->Stop(); });
    bool stopped = stop.wait_for(8s) == std::future_status::ready;
    EXPECT_TRUE(stopped) << "Stop did not return";
    if (!stopped) new auto(std::move(stop));  // stuck: never waited for
  }

  std::unique_ptr<support::ThreadedServer> server;
  std::unique_ptr<support::FaultProxy> proxy;
  tunnel::Config cfg;
  std::shared_ptr<tunnel::Tunnel> t;
  std::vector<std::shared_ptr<support::Fd>> conns;
  std::vector<std::thread> clients;
};

void pour(int fd, const std::atomic<bool>& stopping) {
  std::string chunk(256 * 1024, 'd');
  while (!stopping && support::SendAll(fd, chunk)) {
  }
}

TEST_F(FrozenLinkTest, DuringAnUpload) { run(&support::ThreadedServer::CountUpload, true); }
TEST_F(FrozenLinkTest, DuringADownload) { run(&pour, false); }

// After a link froze under load, the redial meets the frozen proxy too: the
// kernel completes its TCP connect into the proxy's backlog and the SSH
// handshake then hears nothing. Stop cuts that handshake short instead of
// waiting out the 20 s connect limit.
TEST_F(FrozenLinkTest, StopEndsARedialStuckInTheHandshake) {
  startLoaded(&support::ThreadedServer::CountUpload, true, 4, 20s);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Eventually([&] { return t->ConnectionCount() == 4; }));
  proxy->Freeze();
  EXPECT_TRUE(Eventually([&] { return t->Status().State == "reconnecting"; }));
  // The old connection was shut down before the redial began, so the one
  // established connection to the proxy is the redial's.
  EXPECT_TRUE(Eventually([&] { return support::EstablishedTo(proxy->port()) == 1u; }));

  auto asked = std::chrono::steady_clock::now();
  auto stop = std::async(std::launch::async, [tun = t] { (void)tun->Stop(); });
  bool stopped = stop.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(stopped) << "Stop did not return";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  if (!stopped) new auto(std::move(stop));  // stuck: never waited for
}

// When the server's side of the connection dies, what the loop already had
// from the channel still reaches the local client, followed by end-of-data
// rather than a reset.
TEST_F(TunnelTest, ALostConnectionDeliversWhatArrivedThenEndOfData) {
  constexpr size_t kReply = 32 << 20;
  auto server = support::ThreadedServer::Start([](int fd, const std::atomic<bool>& stopping) {
    support::SendAll(fd, support::CountingPattern(kReply));
    support::ThreadedServer::HoldOpen(fd, stopping);
  });
  ASSERT_TRUE(server);
  auto cfg = Config(server->port());
  auto t = StartTunnel(cfg);
  ASSERT_TRUE(t);
  support::Fd fd = support::ConnectLoopback(static_cast<int>(cfg.LocalPort));
  ASSERT_TRUE(fd.valid());
  // The client does not read: the reply piles up in the kernel's buffers,
  // in the loop, and in the SSH channel, until every buffer is full and
  // nothing moves any more.
  size_t queued = 0;
  auto settled = [&] {
    size_t before = queued;
    std::this_thread::sleep_for(500ms);
    auto now = support::ReadableBytes(fd.get());
    if (!now) return false;
    queued = *now;
    return queued > 0 && queued == before;
  };
  ASSERT_TRUE(Eventually(settled, 30s));
  auto inFlight = support::UnackedBytes(static_cast<int>(cfg.LocalPort), support::LocalPort(fd.get()));
  ASSERT_TRUE(inFlight);
  sshd->Kill();
  auto got = support::ReadToEof(fd.get(), 20s);
  ASSERT_TRUE(got) << "the connection was reset or never ended";
  EXPECT_TRUE(support::IsCountingPrefix(*got));
  // Beyond what the kernel held on both ends of the local connection: what
  // the loop had taken from the channel (a quarter MiB before it holds the
  // window shut).
  EXPECT_GE(got->size(), queued + *inFlight + 256 * 1024);
  EXPECT_LT(got->size(), kReply);
  EXPECT_TRUE(t->Stop());
}

}  // namespace
