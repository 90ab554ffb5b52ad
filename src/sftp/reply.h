// Parsing of what an SFTP server sends: the VERSION answer to INIT with its
// extension list, every reply type a request can get, and the payload of the
// limits@openssh.com extension. Parsing is pure (bytes in, record or error
// out) so that the fuzz target can drive it alone; the session decides
// whether a reply fits the request it answers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "sftp/attrs.h"

namespace sftp {

// One entry of a NAME reply (a READDIR batch or a REALPATH answer). The
// long "ls -l" form that version 3 adds is dropped: nothing here shows it.
struct Name {
  std::string name;
  Attrs attrs;
};

struct Reply {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  // Bytes of the packet body, whatever of it the fields below keep.
  std::size_t size = 0;
  // STATUS
  std::uint32_t code = 0;
  std::string message;
  // HANDLE
  std::string handle;
  // NAME
  std::vector<Name> names;
  // ATTRS
  Attrs attrs;
  // DATA, and the payload of EXTENDED_REPLY: a range of the packet, which the
  // reply keeps so that file data is not copied once more.
  std::vector<std::uint8_t> packet;
  std::size_t dataOffset = 0, dataSize = 0;

  std::span<const std::uint8_t> Data() const { return {packet.data() + dataOffset, dataSize}; }
};

// The body of one packet (after its length word): type, id, fields. Refuses
// truncated fields, NAME counts the packet cannot hold, trailing garbage is
// tolerated (servers may append fields from later versions). The error
// carries ProtocolError.
common::Result<Reply> ParseReply(std::vector<std::uint8_t> body);

struct Version {
  std::uint32_t version = 0;
  // Extension name and data, in the server's order.
  std::vector<std::pair<std::string, std::string>> extensions;
};
common::Result<Version> ParseVersion(std::span<const std::uint8_t> body);

// limits@openssh.com: 0 means the server names no limit.
struct Limits {
  std::uint64_t maxPacket = 0, maxRead = 0, maxWrite = 0, maxOpenHandles = 0;
};
common::Result<Limits> ParseLimits(std::span<const std::uint8_t> payload);

}  // namespace sftp
