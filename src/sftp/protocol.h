// The SFTP version 3 wire format as this client speaks it: packet and status
// numbers, open flags, the size limits we hold servers to, and the two byte
// codecs every request and reply goes through. Encoder builds one request
// packet; Decoder reads a reply with every length checked against what is
// left, so a hostile count or length never reaches an allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sftp {

inline constexpr std::uint32_t kVersion = 3;

// OpenSSH's sftp-server and sftp both refuse messages over 256 KiB; a reply
// claiming more is refused before anything is allocated for it.
inline constexpr std::size_t kMaxPacket = 256 * 1024;
// The largest READ or WRITE we send: a reply (or request) with its headers
// must still fit in kMaxPacket. OpenSSH leaves the same 1 KiB of room.
inline constexpr std::uint32_t kMaxIoSize = kMaxPacket - 1024;
// Without the limits extension, requests stay at the size every server
// since the draft's days accepts.
inline constexpr std::uint32_t kDefaultIoSize = 32 * 1024;

// Packet types (draft-ietf-secsh-filexfer-02, section 3).
namespace fxp {
inline constexpr std::uint8_t Init = 1, Version = 2, Open = 3, Close = 4, Read = 5, Write = 6, Lstat = 7,
                              Fstat = 8, Setstat = 9, Fsetstat = 10, Opendir = 11, Readdir = 12, Remove = 13,
                              Mkdir = 14, Rmdir = 15, Realpath = 16, Stat = 17, Rename = 18, Readlink = 19,
                              Symlink = 20, Status = 101, Handle = 102, Data = 103, Name = 104, Attrs = 105,
                              Extended = 200, ExtendedReply = 201;
}  // namespace fxp

// Status codes of SFTP version 3. NoConnection and ConnectionLost are never
// sent by a server; this client reports them for a closed or lost session.
namespace fx {
inline constexpr std::uint32_t Ok = 0, Eof = 1, NoSuchFile = 2, PermissionDenied = 3, Failure = 4, BadMessage = 5,
                               NoConnection = 6, ConnectionLost = 7, OpUnsupported = 8;
}  // namespace fx

// Flags of OPEN, combined with |.
enum class OpenFlags : std::uint32_t {
  Read = 0x01,
  Write = 0x02,
  Append = 0x04,
  Create = 0x08,
  Truncate = 0x10,
  Exclusive = 0x20,
};
constexpr OpenFlags operator|(OpenFlags a, OpenFlags b) {
  return static_cast<OpenFlags>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

// Builds one request: length, type and id are patched in by Finish, so the
// caller writes only the fields after the id.
class Encoder {
 public:
  explicit Encoder(std::uint8_t type, std::size_t reserve = 64);
  Encoder& U8(std::uint8_t v);
  Encoder& U32(std::uint32_t v);
  Encoder& U64(std::uint64_t v);
  Encoder& String(std::string_view s);
  Encoder& String(std::span<const std::uint8_t> s);
  // The whole packet, length prefix first, carrying request id `id`.
  std::vector<std::uint8_t> Finish(std::uint32_t id) &&;
  std::uint8_t type() const { return buf_[4]; }

 private:
  std::vector<std::uint8_t> buf_;
};

// Sets the request id of a finished packet (the bytes after the type).
void PatchId(std::vector<std::uint8_t>& packet, std::uint32_t id);

// Reads big-endian fields from a reply body. Failure is sticky: after the
// first short field every read returns zero or empty and ok() is false, so a
// parser checks once at the end, and before any allocation sized by the peer.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint8_t U8();
  std::uint32_t U32();
  std::uint64_t U64();
  // A length-prefixed string as a view into the data.
  std::string_view String();
  // Skips a length-prefixed string; its start offset and size.
  std::pair<std::size_t, std::size_t> StringRange();
  std::size_t Remaining() const { return failed_ ? 0 : data_.size() - pos_; }
  std::size_t Offset() const { return pos_; }
  bool ok() const { return !failed_; }
  // Marks the data as bad (for checks of the caller's own).
  void Fail(std::string_view why);
  const std::string& why() const { return why_; }

 private:
  bool need(std::size_t n, std::string_view what);
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  std::string why_;
};

}  // namespace sftp
