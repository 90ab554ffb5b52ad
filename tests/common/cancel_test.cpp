#include "common/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Token, ParentCancelsChildrenNotTheOtherWay) {
  auto [parent, cancelParent] = common::WithCancel(common::Token{});
  auto [child, cancelChild] = common::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = common::WithTimeout(child, 1h);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_FALSE(parent.Done());
  auto [other, cancelOther] = common::WithCancel(parent);
  cancelParent();
  ASSERT_TRUE(other.Err());
  EXPECT_TRUE(other.Err()->Is<common::CancelledError>());
  // A token made from a cancelled parent starts cancelled.
  auto [late, cancelLate] = common::WithCancel(parent);
  EXPECT_TRUE(late.Cancelled());
}

TEST(Token, DeadlineIsTheEarliestOfTheChain) {
  auto [parent, c1] = common::WithTimeout(common::Token{}, 50ms);
  auto [child, c2] = common::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_FALSE(common::Sleep(child, 10s));
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is<common::DeadlineExceededError>());
  EXPECT_EQ(child.Err()->Message(), "deadline exceeded");
  EXPECT_FALSE(common::Token{}.Done());
}

TEST(Token, CancelCutsWaitsShort) {
  auto [token, cancel] = common::WithCancel(common::Token{});
  std::mutex m;
  std::condition_variable cv;
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  auto start = common::Clock::now();
  std::unique_lock<std::mutex> lk(m);
  common::Status s = common::Wait(token, lk, cv, [] { return false; });
  lk.unlock();
  t.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is<common::CancelledError>());
  EXPECT_LT(common::Clock::now() - start, 5s);
  EXPECT_FALSE(common::Sleep(token, 10s));
}

TEST(Token, SubscriptionRunsOnceAndUnregisters) {
  auto [token, cancel] = common::WithCancel(common::Token{});
  std::atomic<int> runs{0}, dropped{0};
  common::Subscription keep = token.OnCancel([&] { ++runs; });
  { common::Subscription gone = token.OnCancel([&] { ++dropped; }); }
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped, 0);
  common::Subscription late = token.OnCancel([&] { ++runs; });
  EXPECT_EQ(runs, 1);  // already cancelled: not run, caller checks Cancelled()
  EXPECT_TRUE(token.Cancelled());
}

TEST(Sleep, FullSleepReturnsTrue) {
  auto [token, cancel] = common::WithCancel(common::Token{});
  EXPECT_TRUE(common::Sleep(token, 5ms));
}

}  // namespace

namespace {

// A cancel that lands just as a wait ends for another reason: the cancel's
// callback needs the waiter's mutex while the waiter drops its subscription.
TEST(Token, CancelRacingTheEndOfAWaitDoesNotDeadlock) {
  for (int i = 0; i < 300; ++i) {
    auto [token, cancel] = common::WithCancel(common::Token{});
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    std::thread t([&, c = cancel] {
      {
        std::lock_guard<std::mutex> g(m);
        ready = true;
      }
      cv.notify_all();
      c();
    });
    std::unique_lock<std::mutex> lk(m);
    // A slow check widens the moment in which the cancel arrives.
    (void)common::Wait(token, lk, cv, [&] {
      if (ready) std::this_thread::sleep_for(std::chrono::microseconds(300));
      return ready;
    });
    lk.unlock();
    t.join();
  }
}

// Waiters that take what they waited for (one slot here): Wait lets the
// mutex go while it ends its cancel subscription, and a waiter that took the
// slot in that moment must not leave the next one holding it too.
TEST(Wait, WhatThePredicateSawIsStillThereOnReturn) {
  std::mutex m;
  std::condition_variable cv;
  int free = 1;
  int overdrawn = 0;
  auto [token, cancel] = common::WithCancel(common::Token{});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, tok = token] {
      for (int i = 0; i < 5000; ++i) {
        {
          std::unique_lock<std::mutex> lk(m);
          ASSERT_TRUE(common::Wait(tok, lk, cv, [&] { return free > 0; }).ok());
          if (--free < 0) ++overdrawn;
        }
        {
          std::lock_guard<std::mutex> g(m);
          ++free;
        }
        cv.notify_one();
      }
    });
  }
  for (auto& t : threads) t.join();
  cancel();
  EXPECT_EQ(overdrawn, 0);
  EXPECT_EQ(free, 1);
}

}  // namespace
