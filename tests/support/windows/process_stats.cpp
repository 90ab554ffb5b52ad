#include "support/process_stats.h"

#include <windows.h>

namespace support {

std::size_t OpenDescriptorCount() {
  DWORD n = 0;
  GetProcessHandleCount(GetCurrentProcess(), &n);
  return n;
}

std::chrono::milliseconds ProcessCpuTime() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return {};
  auto ticks = [](const FILETIME& f) { return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  // FILETIME counts 100-nanosecond intervals.
  return std::chrono::milliseconds((ticks(kernel) + ticks(user)) / 10000);
}

}  // namespace support
