/*
 * Writes and reads the attribute block of an SFTP message: a flag word, then the groups it
 * announces in the fixed order size, ids, permissions, times. Encoder and decoder must keep that
 * same order, since the flag word alone tells which fields follow.
 */
#include "sftp/attrs.h"

namespace sftp {

void EncodeAttrs(Encoder& e, const Attrs& a) {
  std::uint32_t flags = 0;
  if (a.size) flags |= attrflag::Size;
  // One bit stands for the pair, so a uid without a gid is left out without an error, as is an
  // atime without an mtime. Size and permissions alone give flags 0x5.
  if (a.uid && a.gid) flags |= attrflag::UidGid;
  if (a.permissions) flags |= attrflag::Permissions;
  if (a.atime && a.mtime) flags |= attrflag::AcModTime;
  e.U32(flags);
  if (flags & attrflag::Size) e.U64(*a.size);
  if (flags & attrflag::UidGid) e.U32(*a.uid).U32(*a.gid);
  if (flags & attrflag::Permissions) e.U32(*a.permissions);
  if (flags & attrflag::AcModTime) e.U32(*a.atime).U32(*a.mtime);
}

bool DecodeAttrs(Decoder& d, Attrs& a) {
  // Clears values left from an earlier use of a, so an absent group reads as empty.
  a = Attrs{};
  std::uint32_t flags = d.U32();
  if (flags & attrflag::Size) a.size = d.U64();
  if (flags & attrflag::UidGid) {
    a.uid = d.U32();
    a.gid = d.U32();
  }
  if (flags & attrflag::Permissions) a.permissions = d.U32();
  if (flags & attrflag::AcModTime) {
    a.atime = d.U32();
    a.mtime = d.U32();
  }
  if (flags & attrflag::Extended) {
    std::uint32_t count = d.U32();
    // Each pair is two strings of at least a length word each.
    if (count > d.Remaining() / 8) {
      d.Fail("extended attribute count " + std::to_string(count) + " exceeds the reply");
      return false;
    }
    for (std::uint32_t i = 0; i < count && d.ok(); ++i) {
      (void)d.StringRange();
      (void)d.StringRange();
    }
  }
  return d.ok();
}

}  // namespace sftp
