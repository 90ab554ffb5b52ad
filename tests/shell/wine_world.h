// A private Wine world for running the Windows build from a Linux test: its
// own HOME and WINEPREFIX in a temporary folder, made with `wineboot -i`,
// with a wineserver kept running for the world's lifetime so that a Windows
// program's pipes are not held open by a server that lingers after it.
// Linux fixtures (sshd, services) run beside it on the Linux side and are
// reached over loopback.
//
// Owner: the WineWorld owns the temporary folder and the prefix's
// wineserver; the destructor ends the wineserver (and with it every Windows
// process of the prefix) and removes the folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace shelltest {

// The folder the Windows build (scripts/windows) writes, from the CMake cache
// variable ZEVRIN_WINDOWS_BUILD.
inline std::filesystem::path WindowsBuild() { return ZEVRIN_WINDOWS_BUILD; }

// Why the Windows program cannot be run here, or "" when it can.
inline std::string WineSkipReason(const std::filesystem::path& needed) {
  if (!std::filesystem::exists(needed)) {
    return needed.string() + " does not exist: build it with scripts/windows --package (ZEVRIN_WINDOWS_BUILD names "
                             "the Windows build folder)";
  }
  for (const char* tool : {"wine", "wineboot", "wineserver"}) {
    if (support::RunCommand({"sh", "-c", std::string("command -v ") + tool}).exitCode != 0) {
      return std::string(tool) + " is not installed (scripts/setup --windows installs Wine)";
    }
  }
  return "";
}

class WineWorld {
 public:
  // nullptr, with a test failure, when the prefix cannot be made.
  static std::unique_ptr<WineWorld> Create() {
    auto w = std::unique_ptr<WineWorld>(new WineWorld());
    std::filesystem::create_directories(w->home());
    // The persistent server first (it needs the prefix's folder), so that
    // wineboot and every later command use it. Output goes to /dev/null
    // rather than a pipe: the server and the prefix's services inherit it
    // and would hold a pipe open.
    std::filesystem::create_directories(w->prefix());
    support::CommandResult boot = support::RunCommand(
        {"sh", "-c", "wineserver -p >/dev/null 2>&1 && wineboot -i >/dev/null 2>&1"}, "", w->Env(),
        std::chrono::minutes(4));
    if (boot.exitCode != 0) {
      ADD_FAILURE() << "wineboot -i failed in " << w->prefix();
      return nullptr;
    }
    if (w->UserDir().empty()) {
      ADD_FAILURE() << "wineboot made no user folder under " << w->prefix() / "drive_c/users";
      return nullptr;
    }
    return w;
  }

  ~WineWorld() {
    support::RunCommand({"sh", "-c", "wineserver -k >/dev/null 2>&1"}, "", Env(), std::chrono::seconds(60));
  }
  WineWorld(const WineWorld&) = delete;
  WineWorld& operator=(const WineWorld&) = delete;

  std::filesystem::path home() const { return tmp.path() / "home"; }
  std::filesystem::path prefix() const { return tmp.path() / "prefix"; }

  // What a Wine command of this world needs: no display (no dialog can wait
  // for a click), no Mono or Gecko installer offered by wineboot, no debug
  // noise in the program's output.
  support::EnvAdditions Env() const {
    return {{"HOME", home().string()},
            {"WINEPREFIX", prefix().string()},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml="},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
  }

  // The Windows user's profile folder (C:\users\<name>) on the Linux side.
  std::filesystem::path UserDir() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(prefix() / "drive_c/users", ec)) {
      if (e.is_directory() && e.path().filename() != "Public") return e.path();
    }
    return {};
  }
  // %APPDATA% and %LOCALAPPDATA% on the Linux side.
  std::filesystem::path AppData() const { return UserDir() / "AppData/Roaming"; }
  std::filesystem::path LocalAppData() const { return UserDir() / "AppData/Local"; }

  // Runs `wine args...` to its end and returns its exit code and standard
  // output. The output goes through a file: a process the command leaves
  // running in the prefix would hold a pipe open.
  support::CommandResult Run(const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout = std::chrono::minutes(3)) const {
    const std::filesystem::path out = tmp.path() / "wine-output.txt";
    std::vector<std::string> argv{"sh", "-c", "out=$0; exec wine \"$@\" >\"$out\" 2>/dev/null </dev/null",
                                  out.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    support::CommandResult r = support::RunCommand(argv, "", Env(), timeout);
    r.out = std::filesystem::exists(out) ? support::ReadFile(out) : "";
    return r;
  }

  // A Linux path as the Windows program names it: Wine maps drive Z: to /.
  static std::string WindowsPath(const std::filesystem::path& linuxPath) {
    std::string out = "Z:" + linuxPath.string();
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
    return out;
  }

 private:
  WineWorld() = default;
  support::TempDir tmp;
};

}  // namespace shelltest
