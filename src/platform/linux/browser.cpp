#include "platform/browser.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/browser_page.h"

namespace platform {
namespace {

common::Result<LaunchFile> writeLaunchFile(std::string_view address, const std::string& folder) {
  std::string name = folder + "/open-XXXXXX.html";
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  // mkstemps creates the file exclusively with mode 0600, never through a link.
  int fd = ::mkostemps(path.data(), 5, O_CLOEXEC);
  if (fd < 0) return common::ErrnoErr(errno, "create a launch file in \"" + folder + "\"");
  LaunchFile file(path.data());
  std::string page = LaunchPage(address);
  size_t done = 0;
  int err = 0;
  while (done < page.size()) {
    ssize_t n = ::write(fd, page.data() + done, page.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) return common::ErrnoErr(err, "write \"" + file.Path() + "\"");
  return file;
}

}  // namespace

LaunchFile& LaunchFile::operator=(LaunchFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

LaunchFile::~LaunchFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

common::Result<LaunchFile> OpenBrowserPrivately(std::string_view address, const std::string& folder) {
  if (!IsBrowserAddress(address)) return common::Error("refusing to open this address");
  // The handler of web addresses, not of HTML files, which may be an editor.
  std::unique_ptr<GAppInfo, decltype(&g_object_unref)> browser(g_app_info_get_default_for_uri_scheme("http"),
                                                                 g_object_unref);
  if (!browser) return common::Error("could not open the default browser");
  auto file = writeLaunchFile(address, folder);
  if (!file) return common::Wrap(std::move(file).error(), "open the default browser");
  std::unique_ptr<char, decltype(&g_free)> uri(g_filename_to_uri(file->Path().c_str(), nullptr, nullptr), g_free);
  if (!uri) return common::Error("could not open the default browser");
  GList uris{};
  uris.data = uri.get();
  GError* err = nullptr;
  gboolean ok = g_app_info_launch_uris(browser.get(), &uris, nullptr, &err);
  if (err != nullptr) g_error_free(err);
  if (!ok) return common::Error("could not open the default browser");
  return file;
}

common::Status OpenBrowser(std::string_view address) {
  if (!IsBrowserAddress(address)) return common::Error("refusing to open this address");
  std::string uri(address);
  GError* err = nullptr;
  // GIO finds the desktop's handler for the scheme and starts it directly;
  // the address is one argument of that program, never shell text.
  gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err);
  if (err != nullptr) g_error_free(err);
  if (!ok) return common::Error("could not open the default browser");
  return common::Ok();
}

}  // namespace platform
