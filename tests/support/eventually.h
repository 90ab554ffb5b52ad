// Waiting for a condition by polling it, for tests that must not depend on
// how fast a loaded machine gets there: only the upper bound is a time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace support {

// True once pred() holds, polling until timeout.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace support
