#include <atomic>
#include <cstring>

#include "platform/net.h"
#include "platform/wait.h"
#include "sftp/protocol.h"
#include "sftp/status.h"
#include "sftp/transport.h"

namespace sftp {

namespace {

// The socket is non-blocking, so that a send waits for room in poll, where
// the caller's token can end the wait before a packet has started. Reads
// wait without a token: only the session's reader receives, and Shutdown's
// shutdown(2) wakes its poll as it wakes a blocked write.
class StreamTransport : public Transport {
 public:
  explicit StreamTransport(sshclient::Stream stream) : stream_(std::move(stream)), in_(2 * (kMaxPacket + 4)) {
    // Should this fail, writes block until the packet is out or Shutdown
    // breaks them: only the wait before a packet loses its token.
    if (stream_.open()) (void)platform::SetNonBlocking(stream_.fd());
  }
  ~StreamTransport() override {
    Shutdown();
    (void)stream_.Close();
  }

  common::Status Send(const common::Token& token, std::span<const std::uint8_t> packet) override {
    if (auto e = token.Err()) return *e;
    std::size_t done = 0;
    while (done < packet.size()) {
      if (shut_.load()) return closed();
      platform::IoResult r = platform::WriteSome(stream_.fd(), packet.subspan(done));
      if (r.kind == platform::IoResult::Done) {
        done += r.n;
        moved_.fetch_add(r.n);
        continue;
      }
      if (shut_.load()) return closed();
      if (r.kind == platform::IoResult::Failed) return lost(common::ErrnoErr(r.err, "write"));
      // Until the first byte the caller may give up; after it only
      // Shutdown ends the wait.
      auto ready = platform::WaitFd(done == 0 ? token : common::Token(), stream_.fd(), platform::Ready::Write);
      if (!ready) {
        if (done == 0 && token.Done()) return std::move(ready).error();
        return lost(std::move(ready).error());
      }
    }
    return common::Ok();
  }

  std::uint64_t Moved() const override { return moved_.load(); }

  common::Result<std::vector<std::uint8_t>> Receive() override {
    if (auto s = fill(4); !s) return std::move(s).error();
    const std::uint8_t* p = in_.data() + start_;
    std::uint32_t len = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    if (len > kMaxPacket) {
      return MakeProtocolError("packet of " + std::to_string(len) + " bytes exceeds the " +
                               std::to_string(kMaxPacket) + "-byte limit");
    }
    if (len == 0) return MakeProtocolError("empty packet");
    if (auto s = fill(4 + std::size_t{len}); !s) return std::move(s).error();
    std::vector<std::uint8_t> body(in_.begin() + static_cast<std::ptrdiff_t>(start_ + 4),
                                   in_.begin() + static_cast<std::ptrdiff_t>(start_ + 4 + len));
    start_ += 4 + len;
    return body;
  }

  void Shutdown() override {
    if (shut_.exchange(true)) return;
    if (stream_.open()) platform::ShutdownBoth(stream_.fd());
  }

 private:
  // Until at least n bytes are buffered; the buffer holds two packets, so
  // a packet never needs more room than compaction gives.
  common::Status fill(std::size_t n) {
    if (end_ - start_ >= n) return common::Ok();
    if (start_ + n > in_.size()) {
      std::memmove(in_.data(), in_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    while (end_ - start_ < n) {
      if (shut_.load()) return closed();
      platform::IoResult r = platform::ReadSome(stream_.fd(), std::span(in_).subspan(end_));
      if (shut_.load()) return closed();
      if (r.kind == platform::IoResult::Done) {
        end_ += r.n;
        moved_.fetch_add(r.n);
      } else if (r.kind == platform::IoResult::Eof) {
        return lost(common::Error("server closed the SFTP channel"));
      } else if (r.kind == platform::IoResult::Failed) {
        return lost(common::ErrnoErr(r.err, "read"));
      } else {
        auto ready = platform::WaitFd(common::Token{}, stream_.fd(), platform::Ready::Read);
        if (!ready) return lost(std::move(ready).error());
      }
    }
    return common::Ok();
  }

  static common::Error closed() { return MakeTransportClosedError(); }
  static common::Error lost(common::Error cause) { return MakeTransportLostError(std::move(cause)); }

  sshclient::Stream stream_;
  std::atomic<bool> shut_{false};
  std::atomic<std::uint64_t> moved_{0};
  // Receive side: only the reader thread touches these.
  std::vector<std::uint8_t> in_;
  std::size_t start_ = 0, end_ = 0;
};

}  // namespace

std::unique_ptr<Transport> NewStreamTransport(sshclient::Stream stream) {
  return std::make_unique<StreamTransport>(std::move(stream));
}

}  // namespace sftp
