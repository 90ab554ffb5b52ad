#include "support/fault_proxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "support/services.h"

namespace support {
namespace {

using namespace std::chrono_literals;

TEST(FaultProxy, PassesFreezesAndCuts) {
  auto echo = EchoServer::Start();
  ASSERT_NE(echo, nullptr);
  auto proxy = FaultProxy::Start(echo->port());
  ASSERT_NE(proxy, nullptr);

  Fd c = ConnectLoopback(proxy->port());
  ASSERT_TRUE(c.valid());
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
  auto echo = EchoServer::Start();
  ASSERT_NE(echo, nullptr);
  auto proxy = FaultProxy::Start(echo->port());
  ASSERT_NE(proxy, nullptr);
  Fd c = ConnectLoopback(proxy->port());
  ASSERT_TRUE(SendAll(c.get(), "x"));
  EXPECT_EQ(ReadExactly(c.get(), 1, 5s), "x");
  proxy->CutAll(FaultProxy::CutStyle::Close);
  EXPECT_EQ(ReadSome(c.get(), 5s).outcome, ReadResult::Outcome::Eof);
}

TEST(FaultProxy, RelaysBulkDataAndHalfCloseIntact) {
  auto echo = EchoServer::Start();
  ASSERT_NE(echo, nullptr);
  auto proxy = FaultProxy::Start(echo->port());
  ASSERT_NE(proxy, nullptr);
  Fd c = ConnectLoopback(proxy->port());
  ASSERT_TRUE(c.valid());
  std::string data(8 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::thread writer([&] {
    EXPECT_TRUE(SendAll(c.get(), data));
    shutdown(c.get(), SHUT_WR);
  });
  auto back = ReadToEof(c.get(), 60s);
  writer.join();
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == data) << "got " << back->size() << " bytes of " << data.size();
  EXPECT_TRUE(proxy->WaitForConnections(0, 5s));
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
