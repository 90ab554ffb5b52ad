// A desktop made of files for tests that open a browser: a handler for http
// and https addresses whose program appends each address it is given to a
// file, registered as the default in a private XDG world. The real
// default-handler lookup (GIO) finds it like any browser.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

namespace shelltest {

class RecordingDesktop {
 public:
  RecordingDesktop() {
    namespace fs = std::filesystem;
    fs::create_directories(data() / "applications");
    fs::create_directories(config());
    fs::create_directories(home());
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
    fs::path script = tmp / "record.sh";
    support::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record().string() + "'\n");
    chmod(script.c_str(), 0755);
    support::WriteFile(data() / "applications" / "zevrin-test-recorder.desktop",
                       "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                           " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    support::WriteFile(config() / "mimeapps.list",
                       "[Default Applications]\nx-scheme-handler/http=zevrin-test-recorder.desktop\n"
                       "x-scheme-handler/https=zevrin-test-recorder.desktop\n");
  }

  std::filesystem::path data() const { return tmp / "data"; }
  std::filesystem::path config() const { return tmp / "config"; }
  std::filesystem::path record() const { return tmp / "opened.txt"; }
  // A home of its own: host keys the program trusts land in its
  // ~/.ssh/known_hosts, and another test's server may later get the same
  // loopback port with another key.
  std::filesystem::path home() const { return tmp / "home"; }
  // The user's private runtime folder (XDG_RUNTIME_DIR), mode 0700.
  std::filesystem::path runtime() const { return tmp / "runtime"; }

  // The variables a program needs to see this desktop (and to keep its
  // configuration folder inside it).
  support::EnvAdditions Env() const {
    return {{"HOME", home().string()},
            {"XDG_DATA_HOME", data().string()},     {"XDG_DATA_DIRS", data().string()},
            {"XDG_CONFIG_HOME", config().string()}, {"XDG_CONFIG_DIRS", config().string()},
            {"XDG_RUNTIME_DIR", runtime().string()}, {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
  }

  // The addresses recorded so far, once `lines` of them have arrived (the
  // handler runs detached) or after a few seconds.
  std::string WaitForLines(size_t lines) const {
    for (int i = 0; i < 200; ++i) {
      if (std::filesystem::exists(record())) {
        std::string text = support::ReadFile(record());
        if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::filesystem::exists(record()) ? support::ReadFile(record()) : "";
  }

 private:
  support::TempDir tmp;
};

}  // namespace shelltest
