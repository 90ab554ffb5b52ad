// The message channel's hand-over between the loop and its user, with this
// test playing the loop: bytes cross the ring's end intact and in order, a
// full ring holds the loop back until the reader makes room, a writer waits
// for room and may give up only before its message is queued, and what
// arrived before an end is still read.
#include "sshclient/message_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using sshclient::MessageChannel;

// The loop's side: wake-ups counted and waited for as the loop's poll would.
struct FakeLoop {
  std::mutex mu;
  std::condition_variable cv;
  int wakes = 0;

  void Install(MessageChannel& ch) {
    ch.SetWake([this] {
      std::lock_guard<std::mutex> g(mu);
      ++wakes;
      cv.notify_all();
    });
  }
  bool WaitWake(int seen) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return wakes > seen; });
  }
  int Wakes() {
    std::lock_guard<std::mutex> g(mu);
    return wakes;
  }
};

TEST(MessageChannel, BytesCrossTheRingsEndInOrderAndAFullRingWaitsForTheReader) {
  constexpr std::size_t kCap = 64;
  MessageChannel ch(kCap, 1024);
  FakeLoop loop;
  loop.Install(ch);
  constexpr std::size_t kTotal = 10000;
  std::atomic<bool> sawFull{false};
  std::thread producer([&] {
    std::size_t next = 0;
    std::size_t chunk = 1;
    while (next < kTotal) {
      int seen = loop.Wakes();
      const std::size_t free = ch.Free();
      if (free == 0) {
        sawFull = true;
        ASSERT_TRUE(loop.WaitWake(seen)) << "the reader made room without waking the loop";
        continue;
      }
      ASSERT_LE(free, kCap);
      // Odd amounts, so that commits and takes straddle the ring's end;
      // every other one copied in as the loop does when the room wraps.
      auto room = ch.FreeSpan();
      if (chunk % 2 == 0) {
        std::size_t n = std::min({free, chunk, kTotal - next});
        std::vector<std::uint8_t> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((next + i) % 251);
        ch.Put(bytes);
        next += n;
      } else {
        std::size_t n = std::min({room.size(), chunk, kTotal - next});
        for (std::size_t i = 0; i < n; ++i) room[i] = static_cast<std::uint8_t>((next + i) % 251);
        ch.Commit(n);
        next += n;
      }
      chunk = chunk % 37 + 3;
    }
  });
  std::size_t got = 0;
  std::size_t size = 5;
  while (got < kTotal) {
    std::vector<std::uint8_t> msg(std::min(size, kTotal - got));
    ASSERT_TRUE(ch.Take(msg));
    for (std::size_t i = 0; i < msg.size(); ++i) {
      ASSERT_EQ(msg[i], static_cast<std::uint8_t>((got + i) % 251)) << "at byte " << got + i;
    }
    got += msg.size();
    size = size % kCap + 7;
    if (size > kCap) size = kCap;
    // A slow reader, now and then, so that the ring fills.
    if (got % 3 == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(sawFull.load());
  EXPECT_EQ(ch.Moved(), kTotal);
}

TEST(MessageChannel, AWriterWaitsForRoomAndMayGiveUpOnlyBeforeItsMessageIsQueued) {
  MessageChannel ch(64, 10);
  FakeLoop loop;
  loop.Install(ch);
  const std::vector<std::uint8_t> a(8, 'a'), b(8, 'b'), big(40, 'c');

  int seen = loop.Wakes();
  ASSERT_TRUE(ch.Write({}, a));
  EXPECT_TRUE(loop.WaitWake(seen)) << "the first queued message must wake the loop";

  // No room for b: a writer whose token ends gives up with nothing queued.
  auto [token, cancel] = common::WithCancel({});
  cancel.Cancel();
  auto s = ch.Write(token, b);
  ASSERT_FALSE(s);
  EXPECT_TRUE(common::IsCancellation(s.error()));

  // A message larger than the cap goes once the queue is empty.
  std::thread writer([&] { EXPECT_TRUE(ch.Write({}, big)); });
  auto out = ch.Outgoing();
  ASSERT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), a);
  ch.Sent(3);  // a partial send keeps the rest of the message in front
  out = ch.Outgoing();
  EXPECT_EQ(out.size(), 5u);
  ch.Sent(5);
  writer.join();
  out = ch.Outgoing();
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), big) << "the cancelled message must not be queued";
  ch.Sent(out.size());
  EXPECT_TRUE(ch.Outgoing().empty());
}

TEST(MessageChannel, WhatArrivedBeforeTheEndIsStillReadThenTheEndIsSaid) {
  struct Case {
    const char* name;
    std::optional<common::Error> end;
    bool endOfData;
  };
  const Case cases[] = {
      {"server's end-of-data", std::nullopt, true},
      {"lost connection", common::Error("connection reset"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageChannel ch(16, 16);
    auto room = ch.FreeSpan();
    room[0] = 'x';
    room[1] = 'y';
    ch.Commit(2);
    ch.End(c.end);
    std::vector<std::uint8_t> two(2);
    ASSERT_TRUE(ch.Take(two));
    EXPECT_EQ(two, (std::vector<std::uint8_t>{'x', 'y'}));
    std::vector<std::uint8_t> one(1);
    auto s = ch.Take(one);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Is<MessageChannel::EndOfData>(), c.endOfData);
    if (c.end) {
      EXPECT_NE(s.error().Message().find("connection reset"), std::string::npos);
    }
    EXPECT_FALSE(ch.Write({}, two)) << "nothing more can go to an ended channel";
  }
}

TEST(MessageChannel, ShutdownFreesABlockedReaderAndWriterAndTellsTheLoop) {
  MessageChannel ch(16, 4);
  FakeLoop loop;
  loop.Install(ch);
  const std::vector<std::uint8_t> four(4, 'w');
  ASSERT_TRUE(ch.Write({}, four));
  common::Status readResult = common::Ok(), writeResult = common::Ok();
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(8);
    readResult = ch.Take(buf);
  });
  std::thread writer([&] { writeResult = ch.Write({}, four); });
  // Whatever wake the queued message sent is served, as the loop would.
  (void)ch.Outgoing();
  int seen = loop.Wakes();
  ch.Shutdown();
  reader.join();
  writer.join();
  EXPECT_FALSE(readResult);
  EXPECT_FALSE(writeResult);
  EXPECT_TRUE(ch.ShutDown());
  EXPECT_TRUE(loop.WaitWake(seen)) << "the loop must learn that the channel is to be closed";
}

}  // namespace
