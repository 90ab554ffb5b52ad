// libFuzzer target for everything the client parses from a server: the
// first byte picks the VERSION answer, the limits payload, or a stream of
// length-prefixed reply packets split the way the transport splits them.
// The parsers must refuse bad input with an error, never read outside it,
// and never allocate more than the input could describe.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sftp/protocol.h"
#include "sftp/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)sftp::ParseVersion(in);
      return 0;
    case 1:
      (void)sftp::ParseLimits(in);
      return 0;
    default:
      break;
  }
  while (in.size() >= 4) {
    std::uint32_t len = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
    if (len > sftp::kMaxPacket || len > in.size() - 4) break;
    std::vector<std::uint8_t> body(in.begin() + 4, in.begin() + 4 + len);
    auto r = sftp::ParseReply(std::move(body));
    if (r) {
      // A range the parser hands out must lie inside the packet it keeps.
      if (r->dataOffset + r->dataSize > r->packet.size() && r->dataSize != 0) __builtin_trap();
      // Every name entry costs at least 12 bytes of the packet.
      if (r->names.size() > len / 12) __builtin_trap();
      volatile std::size_t sum = 0;
      for (std::uint8_t b : r->Data()) sum = sum + b;
      for (const auto& n : r->names) sum = sum + n.name.size();
    }
    in = in.subspan(4 + len);
  }
  return 0;
}
