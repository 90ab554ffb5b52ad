// Cancellation tokens. Tokens form one tree: cancelling a token cancels every
// token made from it, and a token's deadline is the earliest of its own and its
// ancestors'. Every blocking wait in the program takes a token, so shutting
// down (or a time limit) cuts it short. A default Token is never cancelled.
//
// Callbacks registered with OnCancel run on the thread that calls the
// canceller, outside any lock of the token; a canceller must therefore not
// hold a mutex that a waiter's callback needs (Wait below locks the waiter's
// mutex briefly).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/error.h"
#include "common/result.h"

namespace common {

using Clock = std::chrono::steady_clock;

namespace detail {
struct TokenState;
}

class Token;

// Unregisters its callback when destroyed; waits for the callback if it is
// running on another thread at that moment.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();
  void Reset();

 private:
  friend class Token;
  std::shared_ptr<detail::TokenState> state_;
  unsigned long long id_ = 0;
};

class Token {
 public:
  Token() = default;  // never cancelled, no deadline

  // Cancelled explicitly (or through an ancestor) or past its deadline.
  bool Done() const;
  bool Cancelled() const;  // explicitly, through this token or an ancestor
  // The reason the token is done: Cancelled() or DeadlineExceeded(); nullopt
  // while it is not.
  std::optional<Error> Err() const;
  // Err(), or Cancelled() when the token is not done (for paths that were cut
  // short by the token and must report something).
  Error ErrOrCancelled() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn once when the token is cancelled. When it already is, fn is not
  // run and the subscription comes back empty: check Cancelled() afterwards.
  // Deadlines do not fire callbacks; waits compute their own time-outs.
  Subscription OnCancel(std::function<void()> fn) const;

 private:
  friend class Canceller;
  friend std::pair<Token, class Canceller> WithCancel(const Token& parent);
  friend std::pair<Token, class Canceller> WithDeadline(const Token& parent, Clock::time_point deadline);
  explicit Token(std::shared_ptr<detail::TokenState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TokenState> state_;
};

// Cancels the token it was made with. Copyable; calling it twice is harmless.
class Canceller {
 public:
  Canceller() = default;
  void operator()() const;
  void Cancel() const { (*this)(); }

 private:
  friend std::pair<Token, Canceller> WithCancel(const Token& parent);
  friend std::pair<Token, Canceller> WithDeadline(const Token& parent, Clock::time_point deadline);
  explicit Canceller(std::shared_ptr<detail::TokenState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TokenState> state_;
};

std::pair<Token, Canceller> WithCancel(const Token& parent);
std::pair<Token, Canceller> WithDeadline(const Token& parent, Clock::time_point deadline);
std::pair<Token, Canceller> WithTimeout(const Token& parent, Clock::duration timeout);

// Sleeps for d; true when the time passed, false when the token ended it.
bool Sleep(const Token& token, Clock::duration d);

// Waits on cv (with lk held) until pred() holds: Ok, or the token's error when
// it is done first. pred is checked under lk as with condition_variable::wait,
// and holds when Ok is returned, so a caller may take what it waited for.
template <class Pred>
Status Wait(const Token& token, std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred pred) {
  if (pred()) return Ok();
  std::mutex* m = lk.mutex();
  for (;;) {
    lk.unlock();
    Subscription sub = token.OnCancel([m, &cv] {
      { std::lock_guard<std::mutex> g(*m); }
      cv.notify_all();
    });
    lk.lock();
    auto deadline = token.Deadline();
    Status result = Ok();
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
    // The callback locks m; a cancel running it right now must be able to
    // finish before the subscription goes, so m is let go meanwhile.
    lk.unlock();
    sub.Reset();
    lk.lock();
    // Another waiter may have taken what pred saw while m was let go (the
    // last free slot, say): then this one waits again.
    if (!result.ok() || pred()) return result;
  }
}

// Like Wait, but also gives up after timeout: false then (with Ok status).
template <class Pred>
Result<bool> WaitFor(const Token& token, std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                     Clock::duration timeout, Pred pred) {
  auto [limited, cancel] = WithTimeout(token, timeout);
  Status s = Wait(limited, lk, cv, pred);
  cancel();
  if (s.ok()) return true;
  if (token.Done()) return *token.Err();
  return false;
}

}  // namespace common
