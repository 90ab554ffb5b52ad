#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>


namespace platform {

common::Status RandomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // One call takes at most a ULONG's worth of bytes.
    ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 0x40000000));
    NTSTATUS st = BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(st));
      return common::Error(std::string("read random bytes: BCryptGenRandom failed with status ") + code);
    }
    done += n;
  }
  return common::Ok();
}

}  // namespace platform
