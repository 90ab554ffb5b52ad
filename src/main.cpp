// The program entry: reads the command line, opens the App (whose core may
// have failed to open; the UI then shows why) and runs it in a shell: the
// native window when this build has one and it can open, otherwise browser
// mode.
#include <charconv>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "platform/instance.h"
#include "platform/limits.h"
#include "platform/paths.h"
#include "shell/native.h"
#include "shell/web/run.h"
#include "shell/web/signals.h"

namespace {

constexpr const char* kUsageOptions =
    "Usage: zevrin-connect [--browser [--port N] [--no-open]]\n"
    "       zevrin-connect --help | --version\n"
    "\n"
    "Zevrin Connect opens SSH tunnels to Zevrin Backup consoles and PostgreSQL\n"
    "databases and moves files over SFTP.\n"
    "\n"
    "Options:\n"
    "  --browser   serve the program to a web browser on 127.0.0.1 instead of\n"
    "              opening a window; the address printed holds the run's key\n"
    "  --port N    with --browser: listen on port N (default: a free port)\n"
    "  --no-open   with --browser: print the address without opening a browser\n"
    "  --help      show this text\n"
    "  --version   show the program's version\n"
    "\n";

// The options, then what the shells of this build say about themselves.
std::string usage() {
  return std::string(kUsageOptions) + std::string(shell::NativeWindowHelp()) + "\n" +
         std::string(shell::web::TerminationRequestHelp()) +
         "\nOne copy of the program runs at a time; a second start says where the first\none is.\n";
}

struct Options {
  bool help = false;
  bool version = false;
  bool browser = false;
  bool noOpen = false;
  int port = 0;
  bool portGiven = false;
};

std::optional<int> parsePort(std::string_view text) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) return std::nullopt;
  return port;
}

// The options, or the reason they cannot be used.
std::optional<Options> parse(int argc, char** argv, std::string& problem) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--browser") {
      o.browser = true;
    } else if (a == "--no-open") {
      o.noOpen = true;
    } else if (a == "--port" || a.starts_with("--port=")) {
      std::string_view value;
      if (a == "--port") {
        if (i + 1 == argc) {
          problem = "--port needs a number";
          return std::nullopt;
        }
        value = argv[++i];
      } else {
        value = a.substr(7);
      }
      auto port = parsePort(value);
      if (!port) {
        problem = "--port takes a number from 0 to 65535";
        return std::nullopt;
      }
      o.port = *port;
      o.portGiven = true;
    } else {
      problem = "unknown option " + std::string(a);
      return std::nullopt;
    }
  }
  // Without a window of its own the program is always in browser mode.
  if (!shell::HasNativeWindow()) o.browser = true;
  if ((o.portGiven || o.noOpen) && !o.browser) {
    problem = "--port and --no-open go with --browser";
    return std::nullopt;
  }
  return o;
}

// Two programs over one configuration folder would overwrite each other's
// profiles, so only one may run. Takes the folder's instance lock into lock;
// false, after saying so, when another program holds it. A folder that
// cannot be made is the App's start-up error, and a lock that cannot be
// taken at all (a file system without locks) only earns a warning.
bool claimInstance(std::optional<platform::InstanceLock>& lock) {
  auto dir = platform::ConfigDir();
  if (!dir) return true;
  auto taken = platform::InstanceLock::Take(*dir + "/instance.lock");
  if (!taken) {
    std::cerr << "Zevrin Connect: cannot make sure that no other copy is running: " << taken.error().Message()
              << "\n";
    return true;
  }
  if (!taken->Held()) {
    // The note names the address without its token: the lock file is no
    // place for the run's key, which only its own terminal shows.
    const std::string& place = taken->HolderNote();
    if (place.empty()) {
      std::cerr << "Zevrin Connect is already running.\n";
    } else {
      std::cerr << "Zevrin Connect is already running at " << place
                << "\nOpen the address it printed when it started; that one holds the run's key.\n";
    }
    return false;
  }
  lock.emplace(std::move(*taken));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: on Linux every thread inherits the signal mask,
  // so that the signals reach only the thread that waits for them.
  shell::web::CatchTerminationRequests();
  platform::RaiseOpenFileLimit();

  std::string problem;
  std::optional<Options> opts = parse(argc, argv, problem);
  if (!opts) {
    std::cerr << "zevrin-connect: " << problem << "\n\n" << usage();
    return 2;
  }
  if (opts->help) {
    std::cout << usage();
    return 0;
  }
  if (opts->version) {
    std::cout << "zevrin-connect " << ZEVRIN_VERSION << "\n";
    return 0;
  }
  std::optional<platform::InstanceLock> instance;
  if (!claimInstance(instance)) return 1;
  if (!opts->browser) {
    if (shell::NativeWindowAvailable()) {
      std::unique_ptr<app::App> application = app::App::NewApp();
      if (auto s = shell::RunNativeWindow(*application); !s) {
        std::cerr << "Error: " << s.error().Message() << "\n";
        application->shutdown();
      }
      return 0;
    }
    std::cerr << "Zevrin Connect: no display is available; starting in browser mode\n";
  }

  std::unique_ptr<app::App> application = app::App::NewApp();
  shell::web::RunOptions run{
      .port = opts->port, .openBrowser = !opts->noOpen, .instance = instance ? &*instance : nullptr};
  if (auto s = shell::web::Run(*application, run, std::cout, std::cerr); !s) {
    std::cerr << "Error: " << s.error().Message() << "\n";
    application->shutdown();
    return 1;
  }
  return 0;
}
