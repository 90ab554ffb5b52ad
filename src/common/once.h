// OnceCloser runs a close operation exactly once. The first call returns the
// operation's result; concurrent callers wait for it to finish, and later
// callers get success without anything running again.
#pragma once

#include <mutex>

#include "common/result.h"

namespace common {

class OnceCloser {
 public:
  template <class F>
  Status Run(F&& close) {
    std::lock_guard<std::mutex> g(mu_);
    if (done_) return Ok();
    done_ = true;
    return close();
  }
  bool Done() const {
    std::lock_guard<std::mutex> g(mu_);
    return done_;
  }

 private:
  mutable std::mutex mu_;
  bool done_ = false;
};

}  // namespace common
