/*
 * Turns request fields into big-endian packet bytes and reads reply fields back out. Encoder
 * leaves a nine-byte header, appends fields behind it, and fills in length and id last, once the
 * size is known. Decoder moves one cursor through bytes it does not own; its reads go through need
 * first, which keeps the cursor within the data.
 */
#include "sftp/protocol.h"

namespace sftp {

Encoder::Encoder(std::uint8_t type, std::size_t reserve) {
  buf_.reserve(reserve + 9);
  buf_.resize(9, 0);
  buf_[4] = type;
}

Encoder& Encoder::U8(std::uint8_t v) {
  buf_.push_back(v);
  return *this;
}

Encoder& Encoder::U32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) buf_.push_back(static_cast<std::uint8_t>(v >> shift));
  return *this;
}

Encoder& Encoder::U64(std::uint64_t v) {
  U32(static_cast<std::uint32_t>(v >> 32));
  return U32(static_cast<std::uint32_t>(v));
}

Encoder& Encoder::String(std::string_view s) {
  U32(static_cast<std::uint32_t>(s.size()));
  buf_.insert(buf_.end(), s.begin(), s.end());
  return *this;
}

Encoder& Encoder::String(std::span<const std::uint8_t> s) {
  U32(static_cast<std::uint32_t>(s.size()));
  buf_.insert(buf_.end(), s.begin(), s.end());
  return *this;
}

std::vector<std::uint8_t> Encoder::Finish(std::uint32_t id) && {
  // The length word does not count itself: a packet with no fields is 9 bytes long and announces
  // 5.
  auto len = static_cast<std::uint32_t>(buf_.size() - 4);
  for (int i = 0; i < 4; ++i) buf_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
  PatchId(buf_, id);
  return std::move(buf_);
}

void PatchId(std::vector<std::uint8_t>& packet, std::uint32_t id) {
  for (int i = 0; i < 4; ++i) packet[static_cast<std::size_t>(5 + i)] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
}

bool Decoder::need(std::size_t n, std::string_view what) {
  if (failed_) return false;
  // pos_ never passes the end, so this subtraction cannot wrap, while pos_ + n could where size_t
  // is 32 bits.
  if (data_.size() - pos_ < n) {
    Fail(std::string("truncated ") + std::string(what));
    return false;
  }
  return true;
}

void Decoder::Fail(std::string_view why) {
  if (failed_) return;
  failed_ = true;
  why_ = std::string(why);
}

std::uint8_t Decoder::U8() {
  if (!need(1, "byte")) return 0;
  return data_[pos_++];
}

std::uint32_t Decoder::U32() {
  if (!need(4, "integer")) return 0;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | data_[pos_++];
  return v;
}

std::uint64_t Decoder::U64() {
  if (!need(8, "integer")) return 0;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | data_[pos_++];
  return v;
}

std::pair<std::size_t, std::size_t> Decoder::StringRange() {
  std::uint32_t len = U32();
  // After a short length word len is 0, but need still refuses because failed_ is set.
  if (!need(len, "string")) return {0, 0};
  std::size_t start = pos_;
  pos_ += len;
  return {start, len};
}

std::string_view Decoder::String() {
  auto [start, len] = StringRange();
  if (failed_) return {};
  // The view borrows the packet's bytes, so copy it if it must outlive them.
  return {reinterpret_cast<const char*>(data_.data()) + start, len};
}

}  // namespace sftp
