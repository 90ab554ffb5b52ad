#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "common/text.h"

namespace platform {

common::Status RandomBytes(std::span<std::uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::ErrnoErr(errno, "read random bytes");
    }
    done += static_cast<size_t>(n);
  }
  return common::Ok();
}

common::Result<std::string> RandomHex(std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  if (auto s = RandomBytes(buf); !s) return std::move(s).error();
  return common::Hex(buf);
}

}  // namespace platform
