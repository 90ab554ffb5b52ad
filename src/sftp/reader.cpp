#include "sftp/reader.h"

#include <algorithm>
#include <cstring>

#include "sftp/status.h"

namespace sftp {

namespace {

// Requests in flight before the first reply: enough to cover a small file
// in one round trip without flooding the server for it.
constexpr std::size_t kFirstWindow = 4;

}  // namespace

Reader::Reader(std::unique_ptr<File> file, std::uint64_t offset, std::uint64_t sizeHint)
    : file_(std::move(file)), session_(file_->session()), next_(offset), offset_(offset), sizeHint_(sizeHint) {
  const Options& o = session_.options();
  std::size_t byBytes = o.maxInFlightBytes / std::max<std::size_t>(session_.ReadSize(), 1);
  maxWindow_ = std::clamp<std::size_t>(std::min(byBytes, o.maxRequests), 1, 1024);
  window_ = std::min(kFirstWindow, maxWindow_);
}

common::Error Reader::failWith(common::Error err) {
  // Replies still on their way are of no use now; dropping the calls lets
  // the session discard them as they come.
  queue_.clear();
  err_ = common::Wrap(std::move(err), PathContext("read", file_->path()));
  return *err_;
}

common::Status Reader::fillWindow(const common::Token& token) {
  while (!eof_ && queue_.size() < window_) {
    std::uint32_t len = session_.ReadSize();
    if (sizeHint_ > 0 && !grew_) {
      // One request past the known size tells whether the file ends there.
      if (next_ > sizeHint_) break;
      if (next_ < sizeHint_) len = static_cast<std::uint32_t>(std::min<std::uint64_t>(len, sizeHint_ - next_));
    }
    auto call = file_->SubmitRead(token, next_, len);
    if (!call) return std::move(call).error();
    queue_.push_back({next_, len, std::move(*call)});
    next_ += len;
  }
  return common::Ok();
}

common::Status Reader::takeFront(const common::Token& token) {
  auto r = session_.Await(token, queue_.front().call);
  InFlight p = std::move(queue_.front());
  queue_.pop_front();
  if (!r) return std::move(r).error();
  if (r->type == fxp::Status) {
    if (r->code == fx::Eof) {
      // Every request after this one starts further on: all past the end.
      eof_ = true;
      queue_.clear();
      return common::Ok();
    }
    if (r->code == fx::Ok) return MakeProtocolError("READ answered with success and no data");
    return MakeStatusError(r->code, r->message);
  }
  if (r->dataSize == 0 || r->dataSize > p.len) {
    return MakeProtocolError("READ of " + std::to_string(p.len) + " bytes answered with " +
                             std::to_string(r->dataSize));
  }
  if (r->dataSize < p.len) {
    // A short read: the rest of the range comes next, ahead of everything
    // already in flight. At the true end of the file it answers EOF.
    auto n = static_cast<std::uint32_t>(r->dataSize);
    auto call = file_->SubmitRead(token, p.offset + n, p.len - n);
    if (!call) return std::move(call).error();
    queue_.push_front({p.offset + n, p.len - n, std::move(*call)});
  } else if (window_ < maxWindow_) {
    window_ = std::min(maxWindow_, window_ * 2);
  }
  if (p.offset >= sizeHint_) grew_ = true;
  current_ = std::move(*r);
  pos_ = 0;
  return common::Ok();
}

common::Result<std::size_t> Reader::Read(const common::Token& token, std::span<std::uint8_t> out) {
  if (err_) return *err_;
  std::size_t copied = 0;
  while (copied < out.size()) {
    if (pos_ < current_.dataSize) {
      std::size_t n = std::min(out.size() - copied, current_.dataSize - pos_);
      std::memcpy(out.data() + copied, current_.Data().data() + pos_, n);
      pos_ += n;
      copied += n;
      continue;
    }
    if (auto s = fillWindow(token); !s) return failWith(std::move(s).error());
    if (queue_.empty()) break;  // end of file
    if (copied > 0 && !session_.Ready(queue_.front().call)) break;
    if (auto s = takeFront(token); !s) return failWith(std::move(s).error());
  }
  offset_ += copied;
  return copied;
}

}  // namespace sftp
