#include <atomic>
#include <cstring>

#include "platform/net.h"
#include "platform/wait.h"
#include "sftp/protocol.h"
#include "sftp/status.h"
#include "sftp/transport.h"

namespace sftp {

namespace {

// Reads go straight to the blocking socket rather than through a token wait:
// a wait costs an event descriptor and a poll per packet, and Shutdown's
// shutdown(2) wakes a blocked read or write just as well.
class StreamTransport : public Transport {
 public:
  explicit StreamTransport(sshclient::Stream stream) : stream_(std::move(stream)), in_(2 * (kMaxPacket + 4)) {}
  ~StreamTransport() override {
    Shutdown();
    (void)stream_.Close();
  }

  common::Status Send(std::span<const std::uint8_t> packet) override {
    std::size_t done = 0;
    while (done < packet.size()) {
      if (shut_.load()) return closed();
      platform::IoResult r = platform::WriteSome(stream_.fd(), packet.subspan(done));
      if (r.kind == platform::IoResult::Done) {
        done += r.n;
        continue;
      }
      if (shut_.load()) return closed();
      if (r.kind == platform::IoResult::Failed) return lost(common::ErrnoErr(r.err, "write"));
      // A blocking socket does not answer "would block"; should it, wait
      // for room rather than spin.
      auto ready = platform::WaitFd(common::Token{}, stream_.fd(), platform::Ready::Write);
      if (!ready) return lost(std::move(ready).error());
    }
    return common::Ok();
  }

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

  static common::Error closed() { return MakeStatusError(fx::NoConnection, "SFTP session is closed"); }
  static common::Error lost(common::Error cause) {
    return common::Error::TypedWithCause(StatusError{fx::ConnectionLost, ""},
                                         "SFTP connection lost: " + cause.Message(), cause);
  }

  sshclient::Stream stream_;
  std::atomic<bool> shut_{false};
  // Receive side: only the reader thread touches these.
  std::vector<std::uint8_t> in_;
  std::size_t start_ = 0, end_ = 0;
};

}  // namespace

std::unique_ptr<Transport> NewStreamTransport(sshclient::Stream stream) {
  return std::make_unique<StreamTransport>(std::move(stream));
}

}  // namespace sftp
