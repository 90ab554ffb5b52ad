#include "platform/wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

common::Result<bool> WaitFd(const common::Token& token, int fd, Ready what,
                            std::optional<common::Clock::duration> timeout) {
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return common::ErrnoErr(errno, "eventfd");
  common::Subscription sub = token.OnCancel([wake] {
    uint64_t one = 1;
    ssize_t r = write(wake, &one, sizeof one);
    (void)r;
  });
  std::optional<common::Clock::time_point> until = token.Deadline();
  if (timeout) {
    auto t = common::Clock::now() + *timeout;
    if (!until || t < *until) until = t;
  }
  common::Result<bool> result = false;
  for (;;) {
    if (auto e = token.Err()) {
      result = *e;
      break;
    }
    int ms = -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - common::Clock::now()).count();
      if (left <= 0) {
        result = token.Err() ? common::Result<bool>(*token.Err()) : common::Result<bool>(false);
        break;
      }
      ms = left > 1000000 ? 1000000 : static_cast<int>(left);
    }
    pollfd fds[2] = {{fd, static_cast<short>(what == Ready::Read ? POLLIN : POLLOUT), 0}, {wake, POLLIN, 0}};
    int n = poll(fds, 2, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = common::ErrnoErr(errno, "poll");
      break;
    }
    if (fds[0].revents != 0) {
      result = true;
      break;
    }
  }
  sub.Reset();
  close(wake);
  return result;
}

}  // namespace platform
