#include "support/services.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/selftest/echo_check.h"
#include "support/sockets.h"

namespace support {
namespace {

using namespace std::chrono_literals;

TEST(EchoServer, EchoesManyConnectionsAndClosesAfterHalfClose) {
  auto echo = EchoServer::Start();
  ASSERT_NE(echo, nullptr);
  std::vector<Fd> conns;
  for (int i = 0; i < 20; ++i) {
    conns.push_back(ConnectLoopback(echo->port()));
    ASSERT_TRUE(conns.back().valid());
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    ASSERT_TRUE(SendAll(conns[i].get(), "hello " + std::to_string(i)));
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    std::string want = "hello " + std::to_string(i);
    EXPECT_EQ(ReadExactly(conns[i].get(), want.size(), 5s), want);
  }
  // Bytes sent just before the FIN still come back, then EOF.
  ASSERT_TRUE(SendAll(conns[0].get(), "last words"));
  sock::ShutdownWrite(conns[0].get());
  EXPECT_EQ(ReadToEof(conns[0].get(), 5s), "last words");
  EXPECT_EQ(echo->AcceptedCount(), 20u);
}

TEST(EchoServer, CarriesBulkDataBothWaysAtOnce) {
  auto echo = EchoServer::Start();
  ASSERT_NE(echo, nullptr);
  Fd c = ConnectLoopback(echo->port());
  ASSERT_TRUE(c.valid());
  // Far more than the socket buffers and the server's own buffer, so the
  // writer must wait on the reader.
  std::string data(8 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 5);
  ExpectEchoedIntact(c.get(), data);
}

TEST(HttpServer, AnswersEveryRequestWithTheFixedBody) {
  auto http = HttpServer::Start();
  ASSERT_NE(http, nullptr);
  for (const char* path : {"/", "/some/file.txt"}) {
    Fd c = ConnectLoopback(http->port());
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(SendAll(c.get(), std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto reply = ReadToEof(c.get(), 5s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *reply;
    EXPECT_NE(reply->find("Content-Length: 14\r\n"), std::string::npos);
    EXPECT_EQ(reply->substr(reply->find("\r\n\r\n") + 4), "zevrin-test-ok");
  }
  EXPECT_EQ(http->RequestCount(), 2u);
}

TEST(ClosedPort, RefusesConnections) { EXPECT_FALSE(ConnectLoopback(ClosedPort()).valid()); }

}  // namespace
}  // namespace support
