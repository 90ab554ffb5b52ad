#include "platform/random.h"

#include <vector>

#include "common/text.h"

namespace platform {

common::Result<std::string> RandomHex(std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  if (auto s = RandomBytes(buf); !s) return std::move(s).error();
  return common::Hex(buf);
}

}  // namespace platform
