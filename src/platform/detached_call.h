// A call that can be neither interrupted nor given a time limit (a system
// name lookup), run on a detached thread while the caller waits only as
// long as its token and deadline allow. The thread and the caller share
// one small state; whoever comes last disposes of the answer: the caller
// takes it when it arrives in time, a thread that finds the caller gone
// hands it to `discard` itself.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/cancel.h"
#include "common/error.h"
#include "common/result.h"

namespace platform {

// call()'s value when it ends in time; the token's error when the token
// ends first; "<what>: i/o timeout" (ErrnoError ETIMEDOUT) at until.
template <class T>
common::Result<T> CallDetached(const common::Token& token, common::Clock::time_point until, std::function<T()> call,
                               std::function<void(T&)> discard, const std::string& what) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool abandoned = false;   // mu
    std::optional<T> answer;  // mu
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, call = std::move(call), discard = std::move(discard)] {
      T out = call();
      std::lock_guard<std::mutex> g(shared->mu);
      if (shared->abandoned) {
        discard(out);
        return;
      }
      shared->answer.emplace(std::move(out));
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return common::ErrnoErr(e.code().value(), what);
  }

  auto [limited, cancel] = common::WithDeadline(token, until);
  std::unique_lock<std::mutex> lk(shared->mu);
  common::Status waited = common::Wait(limited, lk, shared->cv, [&] { return shared->answer.has_value(); });
  if (!waited) {
    shared->abandoned = true;
    lk.unlock();
    cancel();
    if (auto e = token.Err()) return *e;
    return common::Error::Typed(common::ErrnoError{ETIMEDOUT}, what + ": i/o timeout");
  }
  T out = std::move(*shared->answer);
  lk.unlock();
  cancel();
  return out;
}

// The hook SetLookupHookForTesting installed, or none; each lookup thread
// runs it first with the name it looks up.
std::function<void(const std::string& host)> LookupHook();

}  // namespace platform
