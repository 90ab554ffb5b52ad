#include "support/fault_proxy.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/selftest/echo_check.h"
#include "support/services.h"

namespace support {
namespace {

using namespace std::chrono_literals;

// An echo server behind the proxy, and a client connected through both.
struct ProxiedEcho {
  std::unique_ptr<EchoServer> echo;
  std::unique_ptr<FaultProxy> proxy;
  Fd client;
};

void startProxiedEcho(ProxiedEcho& p) {
  p.echo = EchoServer::Start();
  ASSERT_NE(p.echo, nullptr);
  p.proxy = FaultProxy::Start(p.echo->port());
  ASSERT_NE(p.proxy, nullptr);
  p.client = ConnectLoopback(p.proxy->port());
  ASSERT_TRUE(p.client.valid());
}

TEST(FaultProxy, PassesFreezesAndCuts) {
  ProxiedEcho p;
  ASSERT_NO_FATAL_FAILURE(startProxiedEcho(p));
  auto& [echo, proxy, c] = p;
  ASSERT_TRUE(SendAll(c.get(), "ping"));
  EXPECT_EQ(ReadExactly(c.get(), 4, 5s), "ping");
  EXPECT_TRUE(proxy->WaitForConnections(1, 5s));

  // Frozen: the connection stays open but nothing crosses, and a new
  // connection is held too.
  proxy->Freeze();
  ASSERT_TRUE(SendAll(c.get(), "held"));
  EXPECT_EQ(ReadSome(c.get(), 300ms).outcome, ReadResult::Outcome::Timeout);
  Fd late = ConnectLoopback(proxy->port());
  ASSERT_TRUE(late.valid());
  ASSERT_TRUE(SendAll(late.get(), "late"));
  EXPECT_EQ(ReadSome(late.get(), 100ms).outcome, ReadResult::Outcome::Timeout);
  EXPECT_EQ(echo->AcceptedCount(), 1u);

  // Thawed: what waited arrives.
  proxy->Pass();
  EXPECT_EQ(ReadExactly(c.get(), 4, 5s), "held");
  EXPECT_EQ(ReadExactly(late.get(), 4, 5s), "late");
  EXPECT_TRUE(proxy->WaitForConnections(2, 5s));

  // Cut: both clients see their connections end, and the echo server sees
  // its side close.
  proxy->CutAll();
  EXPECT_EQ(proxy->ConnectionCount(), 0u);
  for (int fd : {c.get(), late.get()}) {
    auto r = ReadSome(fd, 5s).outcome;
    EXPECT_TRUE(r == ReadResult::Outcome::Eof || r == ReadResult::Outcome::Error);
  }
  for (int i = 0; i < 500 && echo->ConnectionCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(echo->ConnectionCount(), 0u);

  // Later connections pass again.
  Fd again = ConnectLoopback(proxy->port());
  ASSERT_TRUE(again.valid());
  ASSERT_TRUE(SendAll(again.get(), "again"));
  EXPECT_EQ(ReadExactly(again.get(), 5, 5s), "again");
}

TEST(FaultProxy, CutWithFinEndsTheStreamCleanly) {
  ProxiedEcho p;
  ASSERT_NO_FATAL_FAILURE(startProxiedEcho(p));
  auto& [echo, proxy, c] = p;
  ASSERT_TRUE(SendAll(c.get(), "x"));
  EXPECT_EQ(ReadExactly(c.get(), 1, 5s), "x");
  proxy->CutAll(FaultProxy::CutStyle::Close);
  EXPECT_EQ(ReadSome(c.get(), 5s).outcome, ReadResult::Outcome::Eof);
}

TEST(FaultProxy, RelaysBulkDataAndHalfCloseIntact) {
  ProxiedEcho p;
  ASSERT_NO_FATAL_FAILURE(startProxiedEcho(p));
  std::string data(8 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  ASSERT_NO_FATAL_FAILURE(ExpectEchoedIntact(p.client.get(), data));
  EXPECT_TRUE(p.proxy->WaitForConnections(0, 5s));
}

TEST(FaultProxy, ClosesClientsWhenTheTargetRefuses) {
  auto proxy = FaultProxy::Start(ClosedPort());
  ASSERT_NE(proxy, nullptr);
  Fd c = ConnectLoopback(proxy->port());
  ASSERT_TRUE(c.valid());
  auto r = ReadSome(c.get(), 5s).outcome;
  EXPECT_TRUE(r == ReadResult::Outcome::Eof || r == ReadResult::Outcome::Error);
}

}  // namespace
}  // namespace support
