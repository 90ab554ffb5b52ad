#include <array>
#include <atomic>

#include "sftp/protocol.h"
#include "sftp/status.h"
#include "sftp/transport.h"

namespace sftp {

namespace {

// The reader takes each packet's length word and then its body straight out
// of the channel's ring: one copy from libssh into the ring, one into the
// body. A send is queued whole or not at all, which is the all-or-nothing
// the session relies on.
class ChannelTransport : public Transport {
 public:
  explicit ChannelTransport(std::shared_ptr<sshclient::MessageChannel> channel) : channel_(std::move(channel)) {}
  ~ChannelTransport() override { Shutdown(); }

  common::Status Send(const common::Token& token, std::span<const std::uint8_t> packet) override {
    if (shut_.load()) return closed();
    auto s = channel_->Write(token, packet);
    if (s) return s;
    if (shut_.load()) return closed();
    if (token.Done() && common::IsCancellation(s.error())) return s;
    return lost(std::move(s).error());
  }

  common::Result<std::vector<std::uint8_t>> Receive() override {
    std::array<std::uint8_t, 4> word;
    if (auto s = take(word); !s) return std::move(s).error();
    std::uint32_t len = (std::uint32_t{word[0]} << 24) | (std::uint32_t{word[1]} << 16) |
                        (std::uint32_t{word[2]} << 8) | word[3];
    if (len > kMaxPacket) {
      return MakeProtocolError("packet of " + std::to_string(len) + " bytes exceeds the " +
                               std::to_string(kMaxPacket) + "-byte limit");
    }
    if (len == 0) return MakeProtocolError("empty packet");
    std::vector<std::uint8_t> body(len);
    if (auto s = take(body); !s) return std::move(s).error();
    return body;
  }

  void Shutdown() override {
    if (shut_.exchange(true)) return;
    channel_->Shutdown();
  }

  std::uint64_t Moved() const override { return channel_->Moved(); }

 private:
  common::Status take(std::span<std::uint8_t> out) {
    auto s = channel_->Take(out);
    if (s) return s;
    if (shut_.load()) return closed();
    if (s.error().Is<sshclient::MessageChannel::EndOfData>()) {
      return lost(common::Error("server closed the SFTP channel"));
    }
    return lost(std::move(s).error());
  }

  static common::Error closed() { return MakeTransportClosedError(); }
  static common::Error lost(common::Error cause) { return MakeTransportLostError(std::move(cause)); }

  std::shared_ptr<sshclient::MessageChannel> channel_;
  std::atomic<bool> shut_{false};
};

}  // namespace

std::unique_ptr<Transport> NewChannelTransport(std::shared_ptr<sshclient::MessageChannel> channel) {
  return std::make_unique<ChannelTransport>(std::move(channel));
}

}  // namespace sftp
