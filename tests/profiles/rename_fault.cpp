/*
 * Replaces rename() in this process so that chosen renames fail. The armed destination is one
 * string under a mutex, and an empty string means disarmed.
 */
#include "profiles/rename_fault.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

namespace {

std::mutex mu;
std::string failing;

bool shouldFail(const char* from, const char* to) {
  std::lock_guard<std::mutex> g(mu);
  std::string_view source(from);
  // The destination must match byte for byte.
  return !failing.empty() && failing == to && source.size() > 4 && source.substr(source.size() - 4) == ".tmp";
}

}  // namespace

namespace testfault {

void FailRenamesOnto(const std::string& destination) {
  std::lock_guard<std::mutex> g(mu);
  failing = destination;
}

void StopFailingRenames() {
  std::lock_guard<std::mutex> g(mu);
  failing.clear();
}

}  // namespace testfault

extern "C" int rename(const char* from, const char* to) noexcept {
  if (shouldFail(from, to)) {
    errno = EIO;
    return -1;
  }
  // Calling rename() here would come straight back into this function.
  return renameat(AT_FDCWD, from, AT_FDCWD, to);
}
