#include "sftp/writer.h"

#include <algorithm>

#include "sftp/status.h"

namespace sftp {

Writer::Writer(std::unique_ptr<File> file, std::uint64_t offset)
    : file_(std::move(file)), session_(file_->session()), offset_(offset) {}

common::Error Writer::failWith(common::Error err) {
  if (!err_) err_ = common::Wrap(std::move(err), PathContext("write", file_->path()));
  return *err_;
}

common::Status Writer::reapFront(const common::Token& token) {
  InFlight p = std::move(queue_.front());
  queue_.pop_front();
  inFlightBytes_ -= p.len;
  auto r = session_.Await(token, p.call);
  common::Status s = r ? StatusOf(*r) : common::Status(std::move(r).error());
  if (!s) return failWith(std::move(s).error());
  return common::Ok();
}

common::Status Writer::Write(const common::Token& token, std::span<const std::uint8_t> data) {
  std::lock_guard<std::mutex> op(opMu_);
  if (err_) return *err_;
  const Options& o = session_.options();
  const std::size_t chunk = session_.WriteSize();
  for (std::size_t done = 0; done < data.size();) {
    std::size_t len = std::min(chunk, data.size() - done);
    while (!queue_.empty() && (queue_.size() >= o.maxRequests || inFlightBytes_ + len > o.maxInFlightBytes)) {
      if (auto s = reapFront(token); !s) return s;
    }
    auto call = file_->SubmitWrite(token, offset_, data.subspan(done, len));
    if (!call) return failWith(std::move(call).error());
    queue_.push_back({static_cast<std::uint32_t>(len), std::move(*call)});
    inFlightBytes_ += len;
    offset_ += len;
    done += len;
  }
  // Answers that are already here cost nothing to look at, and report a
  // failure one call sooner.
  while (!queue_.empty() && session_.Ready(queue_.front().call)) {
    if (auto s = reapFront(token); !s) return s;
  }
  return common::Ok();
}

common::Status Writer::Close(const common::Token& token) {
  std::unique_lock<std::mutex> op(opMu_, std::try_to_lock);
  if (!op.owns_lock()) {
    // A Write is blocked on the server in another thread: this is a cancel.
    return file_->Close(token);
  }
  // The CLOSE goes out right behind the last WRITE, without waiting for
  // the answers to the writes: the protocol has a server handle the
  // requests of one file as if each came after the answer to the one
  // before (draft-ietf-secsh-filexfer-02, 6.1). A FSETSTAT or fsync the
  // caller sent before this call keeps its answer too.
  Pending<void> closing = file_->SendClose(token);
  while (!queue_.empty()) {
    if (auto s = reapFront(token); !s && common::IsCancellation(s.error())) break;
  }
  common::Status closed = closing.Wait(token);
  if (err_) return *err_;
  return closed;
}

}  // namespace sftp
