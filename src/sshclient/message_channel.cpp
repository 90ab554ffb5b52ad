#include "sshclient/message_channel.h"

#include <algorithm>
#include <cstring>

namespace sshclient {

namespace {

common::Error shutError() { return common::Error("channel is shut down"); }

}  // namespace

MessageChannel::MessageChannel(std::size_t capacity, std::size_t outCap) : ring_(capacity), outCap_(outCap) {}

common::Status MessageChannel::Write(const common::Token& token, std::span<const std::uint8_t> data) {
  std::unique_lock<std::mutex> lk(mu_);
  auto room = [&] { return shut_ || ended_ || outBytes_ == 0 || outBytes_ + data.size() <= outCap_; };
  if (auto s = common::Wait(token, lk, writeCv_, room); !s) return s;
  if (shut_) return shutError();
  if (ended_) return endErr_ ? *endErr_ : common::Error::Typed(EndOfData{}, "channel ended");
  out_.emplace_back(data.begin(), data.end());
  outBytes_ += data.size();
  if (out_.size() == 1) wakeLoop();
  return common::Ok();
}

common::Status MessageChannel::Take(std::span<std::uint8_t> out) {
  if (out.size() > ring_.size()) return common::Error("message larger than the channel's buffer");
  std::unique_lock<std::mutex> lk(mu_);
  readCv_.wait(lk, [&] { return shut_ || size_ >= out.size() || ended_; });
  if (shut_) return shutError();
  if (size_ < out.size()) {
    return endErr_ ? *endErr_ : common::Error::Typed(EndOfData{}, "server closed the channel");
  }
  // The bytes are committed and only this thread takes them, so the copy
  // needs no lock; the loop only writes past head_ + size_.
  const std::size_t start = head_;
  lk.unlock();
  const std::size_t first = std::min(out.size(), ring_.size() - start);
  std::memcpy(out.data(), ring_.data() + start, first);
  if (first < out.size()) std::memcpy(out.data() + first, ring_.data(), out.size() - first);
  lk.lock();
  head_ = (head_ + out.size()) % ring_.size();
  size_ -= out.size();
  // A full ring holds the window shut; the loop is woken once a good part
  // is free again rather than for every message taken, which would cost a
  // wake-up per packet.
  if (loopWantsRoom_ && (size_ == 0 || ring_.size() - size_ >= ring_.size() / 4)) {
    loopWantsRoom_ = false;
    wakeLoop();
  }
  return common::Ok();
}

void MessageChannel::Shutdown() {
  std::lock_guard<std::mutex> g(mu_);
  if (shut_) return;
  shut_ = true;
  readCv_.notify_all();
  writeCv_.notify_all();
  wakeLoop();
}

void MessageChannel::SetWake(std::function<void()> wake) {
  std::lock_guard<std::mutex> g(mu_);
  wake_ = std::move(wake);
}

void MessageChannel::wakeLoop() {
  if (wakeSent_ || !wake_) return;
  wakeSent_ = true;
  wake_();
}

std::size_t MessageChannel::Free() {
  std::lock_guard<std::mutex> g(mu_);
  // The loop is looking now: a later change needs a new wake-up.
  wakeSent_ = false;
  const std::size_t free = ring_.size() - size_;
  if (free == 0) loopWantsRoom_ = true;
  return free;
}

std::span<std::uint8_t> MessageChannel::FreeSpan() {
  std::lock_guard<std::mutex> g(mu_);
  const std::size_t free = ring_.size() - size_;
  const std::size_t tail = (head_ + size_) % ring_.size();
  return std::span<std::uint8_t>(ring_).subspan(tail, std::min(free, ring_.size() - tail));
}

void MessageChannel::Commit(std::size_t n) {
  if (n == 0) return;
  moved_.fetch_add(n);
  std::lock_guard<std::mutex> g(mu_);
  size_ += n;
  readCv_.notify_one();
}

void MessageChannel::Put(std::span<const std::uint8_t> data) {
  std::span<std::uint8_t> first = FreeSpan();
  const std::size_t n = std::min(first.size(), data.size());
  std::memcpy(first.data(), data.data(), n);
  Commit(n);
  if (n < data.size()) {
    std::span<std::uint8_t> rest = FreeSpan();
    std::memcpy(rest.data(), data.data() + n, data.size() - n);
    Commit(data.size() - n);
  }
}

std::span<const std::uint8_t> MessageChannel::Outgoing() {
  std::lock_guard<std::mutex> g(mu_);
  wakeSent_ = false;
  if (out_.empty()) return {};
  // The front message is only popped by Sent, on this same thread, so its
  // bytes stay put after the lock is let go.
  return std::span<const std::uint8_t>(out_.front()).subspan(outOff_);
}

void MessageChannel::Sent(std::size_t n) {
  if (n == 0) return;
  moved_.fetch_add(n);
  std::lock_guard<std::mutex> g(mu_);
  outOff_ += n;
  outBytes_ -= n;
  if (outOff_ == out_.front().size()) {
    out_.pop_front();
    outOff_ = 0;
  }
  writeCv_.notify_all();
}

void MessageChannel::End(std::optional<common::Error> err) {
  std::lock_guard<std::mutex> g(mu_);
  if (!ended_) {
    ended_ = true;
    endErr_ = std::move(err);
  }
  wake_ = nullptr;
  readCv_.notify_all();
  writeCv_.notify_all();
}

bool MessageChannel::ShutDown() const {
  std::lock_guard<std::mutex> g(mu_);
  return shut_;
}

}  // namespace sshclient
