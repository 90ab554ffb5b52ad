#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/file.h"

namespace platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// A folder (not a link to one) that the user owns and no one else may enter.
bool privateFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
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

common::Result<std::string> RuntimeDir() {
  std::string runtime = env("XDG_RUNTIME_DIR");
  std::string dir;
  if (!runtime.empty() && runtime.front() == '/' && privateFolder(runtime)) {
    dir = runtime + "/zevrin-connect";
  } else {
    auto config = ConfigDir();
    if (!config) return std::move(config).error();
    dir = *config + "/run";
  }
  if (auto s = MakeDirs(dir, 0700); !s) return std::move(s).error();
  // A folder that was there before may have been made with a looser mode.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return common::ErrnoErr(errno, "\"" + dir + "\"");
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return common::Error("\"" + dir + "\" is not a folder of this user's own");
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return common::ErrnoErr(errno, "make \"" + dir + "\" private");
  }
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
