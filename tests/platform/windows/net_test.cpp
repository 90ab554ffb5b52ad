#include "platform/net.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "platform/random.h"
#include "platform/wait.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

SOCKET sock(const platform::UniqueFd& fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd.fd())); }

int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

int errnoOf(const common::Error& e) {
  const common::ErrnoError* r = e.Find<common::ErrnoError>();
  return r != nullptr ? r->code : 0;
}

bool inheritable(int fd) {
  DWORD flags = 0;
  EXPECT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(fd)), &flags));
  return (flags & HANDLE_FLAG_INHERIT) != 0;
}

template <class T>
common::Status statusOf(common::Result<T> r) {
  if (!r) return std::move(r).error();
  return common::Ok();
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + i / 251);
  return out;
}

std::vector<std::uint8_t> readAll(int fd) {
  std::vector<std::uint8_t> got;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = platform::Read(common::Token(), fd, buf);
    if (!n || *n == 0) return got;
    got.insert(got.end(), buf, buf + *n);
  }
}

// A bind by another program: a plain Winsock socket, optionally asking for
// SO_REUSEADDR, the option that on Windows lets a socket share a bound port.
int bindByHand(const char* host, int port, bool reuse) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_NE(s, INVALID_SOCKET);
  BOOL one = TRUE;
  if (reuse) {
    EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one), 0);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  inet_pton(AF_INET, host, &addr.sin_addr);
  int err = 0;
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    err = WSAGetLastError();
  } else if (listen(s, 4) != 0) {
    err = WSAGetLastError();
  }
  closesocket(s);
  return err;
}

TEST(ListenTCP, ABoundPortStaysOursWhileTheListenerLives) {
  auto first = platform::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(inheritable(first->fd()));
  const int port = portOf(platform::LocalAddress(first->fd()));

  auto second = platform::ListenTCP("127.0.0.1", port);
  ASSERT_FALSE(second);
  EXPECT_EQ(errnoOf(second.error()), EADDRINUSE) << second.error().Message();

  struct Case {
    const char* host;
    bool reuse;
  };
  for (const Case& c : {Case{"127.0.0.1", false}, Case{"127.0.0.1", true}, Case{"0.0.0.0", true}}) {
    // Windows answers WSAEACCES where the other socket asked to share the
    // port, WSAEADDRINUSE where it did not.
    int err = bindByHand(c.host, port, c.reuse);
    EXPECT_EQ(err, c.reuse ? WSAEACCES : WSAEADDRINUSE) << c.host << " reuse " << c.reuse;
  }

  // Once the listener is gone, the port can be had again.
  ASSERT_TRUE(first->Close());
  auto again = platform::ListenTCP("127.0.0.1", port);
  EXPECT_TRUE(again) << again.error().Message();
}

// What SO_REUSEADDR is for on Linux: a program that starts again binds its
// port at once, though the connections of its last run linger in TIME_WAIT.
TEST(ListenTCP, APortWhoseConnectionsLingerInTimeWaitCanBeBoundAgain) {
  auto ln = platform::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  const int port = portOf(platform::LocalAddress(ln->fd()));
  auto client = platform::ConnectTCP(common::Token(), "127.0.0.1", port, 5s);
  ASSERT_TRUE(client);
  auto conn = platform::Accept(common::Token(), ln->fd());
  ASSERT_TRUE(conn);
  // The side that closes first keeps the connection in TIME_WAIT: here the
  // listener's, on the listener's port.
  ASSERT_TRUE(conn->Close());
  EXPECT_TRUE(readAll(client->fd()).empty());
  ASSERT_TRUE(client->Close());
  ASSERT_TRUE(ln->Close());
  auto again = platform::ListenTCP("127.0.0.1", port);
  EXPECT_TRUE(again) << again.error().Message();
}

TEST(ListenTCP, AcceptGivesABlockingPrivateSocket) {
  auto ln = platform::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  const int port = portOf(platform::LocalAddress(ln->fd()));
  auto client = platform::ConnectTCP(common::Token(), "127.0.0.1", port, 5s);
  ASSERT_TRUE(client) << client.error().Message();
  auto conn = platform::Accept(common::Token(), ln->fd());
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_FALSE(inheritable(conn->fd()));
  EXPECT_EQ(platform::PeerAddress(conn->fd()), platform::LocalAddress(client->fd()));
  // Blocking: a recv with nothing to read waits rather than failing at once.
  DWORD ms = 100;
  setsockopt(sock(*conn), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  char byte;
  EXPECT_EQ(recv(sock(*conn), &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
}

TEST(StreamPair, CarriesBytesBothWaysAndEndOfData) {
  auto pair = platform::StreamPair();
  ASSERT_TRUE(pair) << pair.error().Message();
  auto& [a, b] = *pair;
  EXPECT_FALSE(inheritable(a.fd()));
  EXPECT_FALSE(inheritable(b.fd()));
  EXPECT_EQ(platform::PeerAddress(a.fd()), platform::LocalAddress(b.fd()));
  EXPECT_EQ(platform::PeerAddress(b.fd()), platform::LocalAddress(a.fd()));

  // More than the socket buffers hold, so the writer waits for the reader;
  // a whole write does so on a non-blocking socket as well.
  ASSERT_TRUE(platform::SetNonBlocking(a.fd()));
  const auto big = pattern(3 << 20);
  std::thread writer([&] {
    EXPECT_TRUE(platform::WriteAll(common::Token(), a.fd(), big));
    platform::ShutdownWrite(a.fd());
  });
  EXPECT_EQ(readAll(b.fd()), big);
  writer.join();

  const auto back = pattern(1000);
  ASSERT_TRUE(platform::WriteAll(common::Token(), b.fd(), back));
  platform::ShutdownWrite(b.fd());
  EXPECT_EQ(readAll(a.fd()), back);
}

TEST(NonBlockingIo, ReportsWouldBlockDataAndEndOfData) {
  auto pair = platform::StreamPair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  ASSERT_TRUE(platform::SetNonBlocking(a.fd()));
  std::uint8_t buf[16];
  EXPECT_EQ(platform::ReadSome(a.fd(), buf).kind, platform::IoResult::WouldBlock);
  const std::uint8_t hello[] = {'h', 'i'};
  auto w = platform::WriteSome(b.fd(), hello);
  EXPECT_EQ(w.kind, platform::IoResult::Done);
  EXPECT_EQ(w.n, 2u);
  ASSERT_TRUE(platform::WaitFd(common::Token(), a.fd(), platform::Ready::Read, 5s).value());
  auto r = platform::ReadSome(a.fd(), buf);
  EXPECT_EQ(r.kind, platform::IoResult::Done);
  EXPECT_EQ(r.n, 2u);

  // Flags poll(2) ignores in events are passed over, never handed to
  // WSAPoll, which would refuse them.
  const short events = platform::kPollIn | platform::kPollErr | platform::kPollHup;
  platform::PollFd fds[2] = {{a.fd(), events, 0}, {-1, platform::kPollIn, 7}};
  EXPECT_EQ(platform::Poll(fds, 0).value(), 0);
  platform::ShutdownWrite(b.fd());
  EXPECT_EQ(platform::Poll(fds, 5000).value(), 1);
  EXPECT_NE(fds[0].revents & (platform::kPollIn | platform::kPollHup), 0);
  EXPECT_EQ(fds[1].revents, 0);
  EXPECT_EQ(platform::ReadSome(a.fd(), buf).kind, platform::IoResult::Eof);

  // Writing after the peer is gone fails with the mapped errno.
  // After its own shutdown a socket reads end of data, as on Linux.
  platform::ShutdownBoth(a.fd());
  EXPECT_EQ(platform::ReadSome(a.fd(), buf).kind, platform::IoResult::Eof);
  ASSERT_TRUE(b.Close());
  platform::IoResult failed;
  ASSERT_TRUE(support::Eventually([&] {
    failed = platform::WriteSome(a.fd(), hello);
    return failed.kind == platform::IoResult::Failed;
  }, 10s));
  EXPECT_TRUE(failed.err == ECONNRESET || failed.err == ECONNABORTED || failed.err == EPIPE) << failed.err;

  EXPECT_TRUE(platform::SetKeepAlive(a.fd()));
}

TEST(ConnectTCP, ARefusedLoopbackPortFailsAtOnce) {
  int port = 0;
  {
    auto ln = platform::ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(ln);
    port = portOf(platform::LocalAddress(ln->fd()));
  }
  auto start = Clock::now();
  auto conn = platform::ConnectTCP(common::Token(), "127.0.0.1", port, 20s);
  auto took = Clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_EQ(errnoOf(conn.error()), ECONNREFUSED) << conn.error().Message();
  EXPECT_LT(took, 1s);
}

TEST(ConnectTCP, ConnectsByNameAndGivesABlockingPrivateSocket) {
  auto ln = platform::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  const int port = portOf(platform::LocalAddress(ln->fd()));
  std::atomic<int> looked{0};
  platform::SetLookupHookForTesting([&](const std::string&) { ++looked; });
  auto conn = platform::ConnectTCP(common::Token(), "localhost", port, 10s);
  auto literal = platform::ConnectTCP(common::Token(), "127.0.0.1", port, 10s);
  platform::SetLookupHookForTesting(nullptr);
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE(literal) << literal.error().Message();
  // The name was looked up once; the literal never.
  EXPECT_EQ(looked.load(), 1);
  EXPECT_FALSE(inheritable(conn->fd()));
  BOOL noDelay = FALSE;
  int len = sizeof noDelay;
  getsockopt(sock(*conn), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&noDelay), &len);
  EXPECT_TRUE(noDelay);
}

// Every wait that a token bounds ends soon after the token is cancelled
// from another thread, with the token's error.
TEST(Token, CutsEveryWaitShort) {
  auto ln = platform::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  const int port = portOf(platform::LocalAddress(ln->fd()));
  auto pair = platform::StreamPair();
  ASSERT_TRUE(pair);
  const int quiet = pair->first.fd();
  // A writer whose peer never reads fills the buffers and then waits.
  auto full = platform::StreamPair();
  ASSERT_TRUE(full);
  const auto lots = pattern(64 << 20);

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  platform::SetLookupHookForTesting([&](const std::string&) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return release; });
  });

  struct Case {
    const char* name;
    std::function<common::Status(const common::Token&)> wait;
  };
  const std::vector<Case> cases = {
      {"lookup", [&](const common::Token& t) { return statusOf(platform::ConnectTCP(t, "localhost", port, 60s)); }},
      {"wait", [&](const common::Token& t) { return statusOf(platform::WaitFd(t, quiet, platform::Ready::Read)); }},
      {"read",
       [&](const common::Token& t) {
         std::uint8_t b[8];
         return statusOf(platform::Read(t, quiet, b));
       }},
      {"accept", [&](const common::Token& t) { return statusOf(platform::Accept(t, ln->fd())); }},
      {"write", [&](const common::Token& t) { return platform::WriteAll(t, full->first.fd(), lots); }},
  };
  for (const Case& c : cases) {
    auto [token, cancel] = common::WithCancel(common::Token());
    std::atomic<bool> ended{false};
    common::Status result = common::Ok();
    std::thread waiter([&, t = token] {
      result = c.wait(t);
      ended = true;
    });
    // Time for the waiter to get into its wait; a token cancelled earlier
    // would end it as well, only less tellingly.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ended.load()) << c.name;
    cancel();
    auto start = Clock::now();
    EXPECT_TRUE(support::Eventually([&] { return ended.load(); }, 5s)) << c.name;
    EXPECT_LT(Clock::now() - start, 2s) << c.name;
    waiter.join();
    EXPECT_FALSE(result.ok()) << c.name;
    EXPECT_TRUE(common::IsCancellation(result.error())) << c.name << ": " << result.error().Message();
  }
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  platform::SetLookupHookForTesting(nullptr);
}

TEST(ConnectTCP, TheTimeLimitBoundsASlowLookup) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  platform::SetLookupHookForTesting([open](const std::string&) { open.wait(); });
  auto start = Clock::now();
  auto conn = platform::ConnectTCP(common::Token(), "localhost", 1, 300ms);
  auto took = Clock::now() - start;
  gate.set_value();
  platform::SetLookupHookForTesting(nullptr);
  ASSERT_FALSE(conn);
  EXPECT_EQ(errnoOf(conn.error()), ETIMEDOUT) << conn.error().Message();
  EXPECT_LT(took, 3s);
}

// The SSH client hands a duplicate of libssh's socket to another thread,
// which shuts it down to free libssh from a read or a send that would never
// end; the shutdown must reach the connection itself.
TEST(DupFd, AShutdownThroughTheDuplicateFreesBlockedReadsAndSends) {
  auto pair = platform::StreamPair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  platform::UniqueFd dup(platform::DupFd(a.fd()));
  ASSERT_TRUE(dup.valid());
  EXPECT_NE(dup.fd(), a.fd());
  EXPECT_FALSE(inheritable(dup.fd()));

  // The duplicate carries the same connection; closing it leaves the
  // original working.
  const std::uint8_t ping[] = {'p'};
  ASSERT_TRUE(platform::WriteAll(common::Token(), dup.fd(), ping));
  std::uint8_t got[4];
  ASSERT_EQ(platform::Read(common::Token(), b.fd(), got).value(), 1u);
  platform::UniqueFd spare(platform::DupFd(a.fd()));
  ASSERT_TRUE(spare.Close());
  ASSERT_TRUE(platform::WriteAll(common::Token(), a.fd(), ping));
  ASSERT_EQ(platform::Read(common::Token(), b.fd(), got).value(), 1u);

  // One thread blocked in a plain recv, another in a plain send that the
  // peer never reads, as libssh blocks on the socket it was given.
  std::atomic<bool> readEnded{false}, sendEnded{false};
  std::thread reader([&] {
    char c;
    (void)recv(sock(a), &c, 1, 0);
    readEnded = true;
  });
  std::thread sender([&] {
    const auto lots = pattern(64 << 20);
    (void)send(sock(a), reinterpret_cast<const char*>(lots.data()), static_cast<int>(lots.size()), 0);
    sendEnded = true;
  });
  // Time for both to get into their waits.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(readEnded.load());
  EXPECT_FALSE(sendEnded.load());
  platform::ShutdownBoth(dup.fd());
  EXPECT_TRUE(support::Eventually([&] { return readEnded.load() && sendEnded.load(); }, 10s));
  reader.join();
  sender.join();
  // The peer sees the end of the connection.
  auto [limited, release] = common::WithTimeout(common::Token(), 10s);
  std::uint8_t buf[65536];
  common::Result<std::size_t> n = std::size_t{1};
  while (n && *n > 0) n = platform::Read(limited, b.fd(), buf);
  release();
  EXPECT_TRUE(n) << n.error().Message();
}

TEST(DupFd, AShutdownThroughTheDuplicateWakesAPollForRoomToSend) {
  auto pair = platform::StreamPair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  platform::UniqueFd dup(platform::DupFd(a.fd()));
  ASSERT_TRUE(dup.valid());
  ASSERT_TRUE(platform::SetNonBlocking(a.fd()));
  const auto lots = pattern(1 << 20);
  while (platform::WriteSome(a.fd(), lots).kind == platform::IoResult::Done) {
  }
  std::atomic<bool> woke{false};
  std::thread stuck([&] {
    platform::PollFd p{a.fd(), platform::kPollOut, 0};
    for (;;) {
      auto n = platform::Poll({&p, 1}, 60000);
      if (!n || *n != 0) break;
    }
    woke = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(woke.load());
  platform::ShutdownBoth(dup.fd());
  EXPECT_TRUE(support::Eventually([&] { return woke.load(); }, 10s));
  stuck.join();
  EXPECT_EQ(platform::WriteSome(a.fd(), lots).kind, platform::IoResult::Failed);
}

TEST(DupFd, DuplicatesAFileHandle) {
  wchar_t dir[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, dir), 0u);
  std::wstring path = std::wstring(dir) + L"zevrin-dup-" + std::to_wstring(GetCurrentProcessId());
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  platform::UniqueFd file(static_cast<int>(reinterpret_cast<INT_PTR>(h)));
  platform::UniqueFd dup(platform::DupFd(file.fd()));
  ASSERT_TRUE(dup.valid());
  EXPECT_FALSE(inheritable(dup.fd()));
  ASSERT_TRUE(file.Close());
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(dup.fd())), "x", 1, &n, nullptr));
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(dup.Close());
}

TEST(RandomHex, GivesFreshHexDigits) {
  auto a = platform::RandomHex(16);
  auto b = platform::RandomHex(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
