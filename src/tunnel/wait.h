// Waits cut short by a cancellation token, for the tunnel's own threads.
//
// These let go of the caller's lock before unsubscribing from the token.
// A cancel callback locks that same mutex to wake the waiter, and dropping a
// subscription waits for a callback that is running; holding the lock while
// dropping it would deadlock against a cancel that arrives just as the wait
// ends for another reason.
#pragma once

#include <condition_variable>
#include <mutex>

#include "common/cancel.h"

namespace tunnel {

// Waits until pred() holds (Ok) or the token is done (its error). lk is
// held on return, as with condition_variable::wait.
template <class Pred>
common::Status waitUntil(const common::Token& token, std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                         Pred pred) {
  std::mutex* m = lk.mutex();
  lk.unlock();
  common::Subscription sub = token.OnCancel([m, &cv] {
    { std::lock_guard<std::mutex> g(*m); }
    cv.notify_all();
  });
  lk.lock();
  common::Status result = common::Ok();
  auto deadline = token.Deadline();
  while (!pred()) {
    if (token.Done()) {
      result = *token.Err();
      break;
    }
    if (deadline) {
      cv.wait_until(lk, *deadline);
    } else {
      cv.wait(lk);
    }
  }
  lk.unlock();
  sub.Reset();
  lk.lock();
  return result;
}

// Sleeps for d; true when the time passed, false when the token ended it.
inline bool sleepFor(const common::Token& token, common::Clock::duration d) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(m);
  auto until = common::Clock::now() + d;
  auto [limited, cancel] = common::WithDeadline(token, until);
  (void)waitUntil(limited, lk, cv, [] { return false; });
  lk.unlock();
  cancel();
  return !token.Done() || common::Clock::now() >= until;
}

}  // namespace tunnel
