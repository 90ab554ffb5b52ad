#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>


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

}  // namespace platform
