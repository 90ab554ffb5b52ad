// Completion carries one answer from the I/O loop to a waiting caller. A
// caller whose token ends the wait abandons it; the loop then learns from
// Set() that nobody will take the answer and cleans up what it made (a late
// channel, for example).
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/cancel.h"
#include "common/result.h"

namespace sshclient {

template <class T>
class Completion {
 public:
  // False when the caller has gone; the answer is dropped.
  bool Set(common::Result<T> r) {
    std::lock_guard<std::mutex> g(mu_);
    if (abandoned_ || result_) return false;
    result_.emplace(std::move(r));
    cv_.notify_all();
    return true;
  }

  common::Result<T> Wait(const common::Token& token) {
    std::unique_lock<std::mutex> lk(mu_);
    common::Status s = common::Wait(token, lk, cv_, [&] { return result_.has_value(); });
    if (!s) {
      abandoned_ = true;
      return std::move(s).error();
    }
    return std::move(*result_);
  }

  // Like Wait, but gives up after timeout with timeoutError.
  common::Result<T> WaitFor(std::chrono::milliseconds timeout, common::Error timeoutError) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return result_.has_value(); })) {
      abandoned_ = true;
      return timeoutError;
    }
    return std::move(*result_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<common::Result<T>> result_;
  bool abandoned_ = false;
};

}  // namespace sshclient
