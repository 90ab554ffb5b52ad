#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/text.h"

namespace platform {

common::Status RandomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // One call takes at most a ULONG's worth of bytes.
    ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 0x40000000));
    NTSTATUS st = BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) {
      return common::Error("read random bytes: BCryptGenRandom failed with status 0x" +
                           common::Hex(std::vector<std::uint8_t>{
                               static_cast<std::uint8_t>(static_cast<ULONG>(st) >> 24),
                               static_cast<std::uint8_t>(static_cast<ULONG>(st) >> 16),
                               static_cast<std::uint8_t>(static_cast<ULONG>(st) >> 8),
                               static_cast<std::uint8_t>(static_cast<ULONG>(st))}));
    }
    done += n;
  }
  return common::Ok();
}

common::Result<std::string> RandomHex(std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  if (auto s = RandomBytes(buf); !s) return std::move(s).error();
  return common::Hex(buf);
}

}  // namespace platform
