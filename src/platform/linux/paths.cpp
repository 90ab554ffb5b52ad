#include "platform/paths.h"

#include <cstdlib>

#include "platform/file.h"

namespace platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

common::Result<std::string> ConfigDir() {
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
  std::string base = env("XDG_CONFIG_HOME");
  if (base.empty() || base.front() != '/') {
    std::string home = HomeDir();
    if (home.empty()) return common::Error("neither XDG_CONFIG_HOME nor HOME is defined");
    base = home + "/.config";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  while (base.find("//") != std::string::npos) base.erase(base.find("//"), 1);
  std::string dir = base + "/Zevrin/Connect";
  if (auto s = MakeDirs(dir, 0700); !s) return std::move(s).error();
  return dir;
}

std::string HomeDir() { return env("HOME"); }

std::string UserKnownHosts() {
  std::string home = HomeDir();
  if (home.empty()) return "";
  return home + "/.ssh/known_hosts";
}

std::string NullDevice() { return "/dev/null"; }

}  // namespace platform
