// Opening a web address in the user's browser. Only http and https addresses
// with a host are ever handed on; anything else is refused before the
// desktop sees it, so a stored or typed text can never start a program. On
// Linux the desktop's handler of web addresses opens them (GIO); on Windows
// the program registered for the address's scheme (ShellExecuteEx), and a
// private launch opens as an application window in Microsoft Edge where it
// is installed.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace platform {

// Fails with "refusing to open this address" when address is not an http or
// https URL with a host, and with "could not open the default browser" when
// the desktop cannot open it.
common::Status OpenBrowser(std::string_view address);

// A launch file: a page of the user's own (mode 0600 on Linux, an access
// list for the user alone on Windows) that forwards the browser to an
// address. Owner: the LaunchFile owns the file and removes it
// when it goes; the browser may read it at any time until then.
class LaunchFile {
 public:
  LaunchFile() = default;
  explicit LaunchFile(std::string path) : path_(std::move(path)) {}
  LaunchFile(LaunchFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  LaunchFile& operator=(LaunchFile&& other) noexcept;
  LaunchFile(const LaunchFile&) = delete;
  LaunchFile& operator=(const LaunchFile&) = delete;
  ~LaunchFile();

  // The file's path, "" for none.
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Opens address like OpenBrowser, but keeps it off every command line, where
// any user of the computer can read it (an address may carry a secret): a
// new launch file in folder, which forwards to address, is handed to the
// browser by its file: URL. On Linux that browser is the desktop's handler
// of web addresses. On Windows it is Microsoft Edge in app mode
// ("msedge.exe --app=<file URL>", a window without tabs or address bar)
// where App Paths names an installed msedge.exe (the user's entry, then the
// machine's), else the program chosen for http addresses. Fails like
// OpenBrowser, or when the file cannot be written.
common::Result<LaunchFile> OpenBrowserPrivately(std::string_view address, const std::string& folder);

// True when address parses as a URL whose scheme (in any letter case) is http
// or https and whose host is not empty.
bool IsBrowserAddress(std::string_view address);

}  // namespace platform
