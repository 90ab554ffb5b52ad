#include "platform/browser.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace platform {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every "%" starts two hexadecimal digits.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Characters a host may hold besides letters and digits (RFC 3986 unreserved
// and sub-delimiters, plus the brackets and colon of an IPv6 literal).
bool hostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos;
}

std::string escapeAttribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Forwards at once, sends no referrer, and offers a link should the browser
// not follow the refresh.
std::string launchPage(std::string_view address) {
  std::string a = escapeAttribute(address);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
         "<meta name=\"referrer\" content=\"no-referrer\">"
         "<meta http-equiv=\"refresh\" content=\"0; url=" + a + "\">"
         "<title>Zevrin Connect</title></head>\n"
         "<body><p><a href=\"" + a + "\">Open Zevrin Connect</a></p></body></html>\n";
}

common::Result<LaunchFile> writeLaunchFile(std::string_view address, const std::string& folder) {
  std::string name = folder + "/open-XXXXXX.html";
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  // mkstemps creates the file exclusively with mode 0600, never through a link.
  int fd = ::mkostemps(path.data(), 5, O_CLOEXEC);
  if (fd < 0) return common::ErrnoErr(errno, "create a launch file in \"" + folder + "\"");
  LaunchFile file(path.data());
  std::string page = launchPage(address);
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

bool IsBrowserAddress(std::string_view address) {
  for (char c : address) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ') return false;
  }
  if (!validEscapes(address)) return false;

  size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    char c = address[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) != 0 ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (scheme != "http" && scheme != "https") return false;

  std::string_view rest = address.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;  // no authority, so no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    size_t c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
    if (host.find_first_of("[]") != std::string_view::npos) return false;
  }
  for (char c : port) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  if (host.empty()) return false;
  for (char c : host) {
    if (!hostChar(c)) return false;
  }
  return true;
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
