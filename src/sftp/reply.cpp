#include "sftp/reply.h"

#include "sftp/status.h"

namespace sftp {

namespace {

// The smallest NAME entry: empty filename and longname, and no attribute
// flags, three 32-bit words. A count above what the packet can hold at that
// size is refused before anything is reserved for it.
constexpr std::size_t kMinNameEntry = 12;

common::Error bad(std::uint8_t type, const Decoder& d) {
  return MakeProtocolError("reply type " + std::to_string(type) + ": " + d.why());
}

}  // namespace

common::Result<Reply> ParseReply(std::vector<std::uint8_t> body) {
  Reply r;
  r.size = body.size();
  Decoder d(body);
  r.type = d.U8();
  r.id = d.U32();
  if (!d.ok()) return MakeProtocolError("packet of " + std::to_string(body.size()) + " bytes has no type and id");
  switch (r.type) {
    case fxp::Status: {
      r.code = d.U32();
      if (!d.ok()) return bad(r.type, d);
      // Version 3 servers add a message and a language tag; some old ones
      // send the code alone, which is still a clear answer.
      if (d.Remaining() > 0) {
        std::string_view msg = d.String();
        if (!d.ok()) return bad(r.type, d);
        r.message = CleanServerText(msg);
      }
      return r;
    }
    case fxp::Handle: {
      std::string_view h = d.String();
      if (!d.ok()) return bad(r.type, d);
      // OpenSSH's handles are 4 bytes; the draft caps them at 256.
      if (h.empty() || h.size() > 256) {
        return MakeProtocolError("handle of " + std::to_string(h.size()) + " bytes");
      }
      r.handle = std::string(h);
      return r;
    }
    case fxp::Data: {
      auto [start, len] = d.StringRange();
      if (!d.ok()) return bad(r.type, d);
      r.dataOffset = start;
      r.dataSize = len;
      r.packet = std::move(body);
      return r;
    }
    case fxp::Name: {
      std::uint32_t count = d.U32();
      if (!d.ok()) return bad(r.type, d);
      if (count > d.Remaining() / kMinNameEntry) {
        return MakeProtocolError("NAME reply claims " + std::to_string(count) + " entries in " +
                                 std::to_string(d.Remaining()) + " bytes");
      }
      r.names.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        Name n;
        n.name = std::string(d.String());
        (void)d.StringRange();  // longname
        DecodeAttrs(d, n.attrs);
        if (!d.ok()) return bad(r.type, d);
        r.names.push_back(std::move(n));
      }
      return r;
    }
    case fxp::Attrs: {
      if (!DecodeAttrs(d, r.attrs)) return bad(r.type, d);
      return r;
    }
    case fxp::ExtendedReply: {
      r.dataOffset = d.Offset();
      r.dataSize = d.Remaining();
      r.packet = std::move(body);
      return r;
    }
    default:
      return MakeProtocolError("unknown reply type " + std::to_string(r.type));
  }
}

common::Result<Version> ParseVersion(std::span<const std::uint8_t> body) {
  Decoder d(body);
  std::uint8_t type = d.U8();
  Version v;
  v.version = d.U32();
  if (!d.ok()) return MakeProtocolError("short VERSION packet");
  if (type != fxp::Version) return MakeProtocolError("expected VERSION, got packet type " + std::to_string(type));
  while (d.Remaining() > 0) {
    std::string_view name = d.String();
    std::string_view data = d.String();
    if (!d.ok()) return MakeProtocolError("VERSION extension list: " + d.why());
    v.extensions.emplace_back(std::string(name), std::string(data));
  }
  return v;
}

common::Result<Limits> ParseLimits(std::span<const std::uint8_t> payload) {
  Decoder d(payload);
  Limits l;
  l.maxPacket = d.U64();
  l.maxRead = d.U64();
  l.maxWrite = d.U64();
  l.maxOpenHandles = d.U64();
  if (!d.ok()) return MakeProtocolError("limits@openssh.com reply: " + d.why());
  return l;
}

}  // namespace sftp
