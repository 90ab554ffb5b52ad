#include <mutex>

#include "platform/detached_call.h"
#include "platform/net.h"

namespace platform {
namespace {

std::mutex hookMu;
std::function<void(const std::string&)> hook;  // hookMu

}  // namespace

void SetLookupHookForTesting(std::function<void(const std::string& host)> h) {
  std::lock_guard<std::mutex> g(hookMu);
  hook = std::move(h);
}

std::function<void(const std::string& host)> LookupHook() {
  std::lock_guard<std::mutex> g(hookMu);
  return hook;
}

}  // namespace platform
