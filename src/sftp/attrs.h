// File attributes as SFTP version 3 carries them: each group is present only
// when its flag bit is, so every field here is optional. Extended attribute
// pairs that servers may append are read past and dropped.
#pragma once

#include <cstdint>
#include <optional>

#include "sftp/protocol.h"

namespace sftp {

struct Attrs {
  std::optional<std::uint64_t> size;
  // uid and gid travel together; set both or neither.
  std::optional<std::uint32_t> uid, gid;
  // The POSIX mode: file type bits and permission bits.
  std::optional<std::uint32_t> permissions;
  // Seconds since 1970; atime and mtime travel together.
  std::optional<std::uint32_t> atime, mtime;

  bool IsDir() const { return fileType() == 0040000; }
  bool IsLink() const { return fileType() == 0120000; }
  bool IsRegular() const { return fileType() == 0100000; }

  bool operator==(const Attrs&) const = default;

 private:
  std::uint32_t fileType() const { return permissions ? (*permissions & 0170000) : 0; }
};

// Attribute flag bits.
namespace attrflag {
inline constexpr std::uint32_t Size = 0x1, UidGid = 0x2, Permissions = 0x4, AcModTime = 0x8,
                               Extended = 0x80000000;
}  // namespace attrflag

void EncodeAttrs(Encoder& e, const Attrs& a);
// False (with d failed) when the attributes are cut short or claim more
// extended pairs than the bytes left could hold.
bool DecodeAttrs(Decoder& d, Attrs& a);

}  // namespace sftp
