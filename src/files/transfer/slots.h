// The small waiting places of the transfer queue: Slots bounds how many
// transfers run at once and CopyPlaces how many copies (a take waits until
// one is free or the caller's token ends), Mailbox carries one conflict decision from the UI to
// the waiting worker, and ItemQueue hands walk items from the walker to the
// workers with room for a fixed number. Every wait takes a token.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "common/cancel.h"
#include "common/result.h"

namespace files::transfer {

class Slots {
 public:
  explicit Slots(int count) : free_(count) {}
  // Takes a slot, or fails with the token's error first.
  common::Status Take(const common::Token& token) {
    std::unique_lock<std::mutex> lk(mu_);
    if (auto s = common::Wait(token, lk, cv_, [this] { return free_ > 0; }); !s) return s;
    --free_;
    return common::Ok();
  }
  void Give() {
    {
      std::lock_guard<std::mutex> g(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

// Places for copies: at most `all` at once, of which at most `large` copy
// big files. Small files cost round trips rather than bandwidth, so many of
// them go at once; big ones share the link between few.
class CopyPlaces {
 public:
  CopyPlaces(int all, int large) : free_(all), freeLarge_(large) {}
  common::Status Take(const common::Token& token, bool large) {
    std::unique_lock<std::mutex> lk(mu_);
    auto room = [&] { return free_ > 0 && (!large || freeLarge_ > 0); };
    if (auto s = common::Wait(token, lk, cv_, room); !s) return s;
    --free_;
    if (large) --freeLarge_;
    return common::Ok();
  }
  void Give(bool large) {
    {
      std::lock_guard<std::mutex> g(mu_);
      ++free_;
      if (large) ++freeLarge_;
    }
    // A big copy waits for a place of its kind: a small one woken instead
    // would not pass the place on.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
  int freeLarge_;
};

// Room for one text: Put never waits (a second Put before a Take is lost).
class Mailbox {
 public:
  void Put(std::string text) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (text_) return;
      text_ = std::move(text);
    }
    cv_.notify_all();
  }
  common::Result<std::string> Take(const common::Token& token) {
    std::unique_lock<std::mutex> lk(mu_);
    if (auto s = common::Wait(token, lk, cv_, [this] { return text_.has_value(); }); !s) return std::move(s).error();
    return *std::exchange(text_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> text_;
};

template <class T>
class ItemQueue {
 public:
  explicit ItemQueue(std::size_t capacity) : capacity_(capacity) {}
  // Waits for room, or fails with the token's error.
  common::Status Put(const common::Token& token, T item) {
    std::unique_lock<std::mutex> lk(mu_);
    if (auto s = common::Wait(token, lk, cv_, [this] { return items_.size() < capacity_; }); !s) return s;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return common::Ok();
  }
  // The next item; nullopt once the queue is closed and empty.
  std::optional<T> Get() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return item;
  }
  void Close() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace files::transfer
