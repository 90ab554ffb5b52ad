#include "platform/browser.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cerrno>
#include <memory>

#include "platform/browser_page.h"
#include "platform/random.h"
#include "platform/windows/error.h"
#include "platform/windows/file_handle.h"
#include "platform/windows/owner_only.h"
#include "platform/windows/text.h"

namespace platform {
namespace {

// Edge registers its program here like every installed application, per
// user or per machine; the key's default value is the full path of
// msedge.exe.
constexpr wchar_t kEdgeAppPath[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
// The program the user chose for web addresses, where Windows keeps it.
constexpr wchar_t kHttpChoice[] =
    L"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice";

std::wstring registryText(HKEY root, const wchar_t* key, const wchar_t* value, DWORD flags) {
  DWORD size = 0;
  if (RegGetValueW(root, key, value, RRF_RT_REG_SZ | flags, nullptr, nullptr, &size) != ERROR_SUCCESS || size == 0) {
    return {};
  }
  std::wstring out(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(out.size() * sizeof(wchar_t));
  if (RegGetValueW(root, key, value, RRF_RT_REG_SZ | flags, nullptr, out.data(), &size) != ERROR_SUCCESS) return {};
  out.resize(wcsnlen(out.c_str(), out.size()));
  return out;
}

// msedge.exe's path from App Paths (the user's entry first, then the
// machine's in either registry view), or "" where Edge is not installed or
// its entry names no program any more.
std::wstring edgeProgram() {
  struct Place {
    HKEY root;
    DWORD flags;
  };
  for (Place p : {Place{HKEY_CURRENT_USER, 0}, Place{HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6464KEY},
                  Place{HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6432KEY}}) {
    std::wstring exe = registryText(p.root, kEdgeAppPath, nullptr, p.flags);
    if (exe.size() >= 2 && exe.front() == L'"' && exe.back() == L'"') exe = exe.substr(1, exe.size() - 2);
    if (exe.empty()) continue;
    const DWORD a = GetFileAttributesW(exe.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0) return exe;
  }
  return {};
}

// file:///C:/folder/open-1f2e.html for a local path, file://server/share/x
// for a network one; every byte but the plainest is escaped, so the URL has
// no space or quote that could end a command-line argument.
std::wstring fileURL(const std::string& path) {
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string url = "file:";
  if (p.starts_with("//")) {
    p.erase(0, 2);
    url += "//";
  } else {
    url += "///";
  }
  static const char kHex[] = "0123456789ABCDEF";
  for (char c : p) {
    const unsigned char u = static_cast<unsigned char>(c);
    const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
    if (plain) {
      url += c;
    } else {
      url += '%';
      url += kHex[u >> 4];
      url += kHex[u & 15];
    }
  }
  return win::Widen(url).value();
}

common::Result<LaunchFile> writeLaunchFile(std::string_view address, const std::string& folder) {
  const std::string context = "create a launch file in \"" + folder + "\"";
  auto security = win::OwnerOnly::Make(win::OwnerOnly::For::File);
  if (!security) return common::Wrap(std::move(security).error(), context);
  const bool sep = !folder.empty() && win::IsSeparator(folder.back());
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto part = RandomHex(6);
    if (!part) return common::Wrap(std::move(part).error(), context);
    std::string path = folder + (sep ? "" : "\\") + "open-" + *part + ".html";
    auto wide = win::WidePath(path, context);
    if (!wide) return std::move(wide).error();
    // CREATE_NEW with the owner-only list: the page, which holds the
    // session's address, is never readable by anyone else, nor reached
    // through a link someone put in the folder.
    win::Handle h(CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ, security->Attributes(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
      return win::WindowsErr(code, context);
    }
    LaunchFile file(path);
    const std::string page = LaunchPage(address);
    DWORD n = 0;
    if (!WriteFile(h.get(), page.data(), static_cast<DWORD>(page.size()), &n, nullptr) || n != page.size()) {
      return win::LastErr("write \"" + path + "\"");
    }
    if (!CloseHandle(h.Release())) return win::LastErr("write \"" + path + "\"");
    return file;
  }
  return common::ErrnoErr(EEXIST, context);
}

// Edge's app mode: the page opens in a window of its own, without tabs or
// an address bar, as the program's window would. The command line holds
// only the launch file's URL.
bool startEdgeApp(const std::wstring& edge, const std::wstring& url) {
  std::wstring command = L"\"" + edge + L"\" --app=" + url;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(edge.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return false;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

// ShellExecuteEx wants COM on the calling thread, which a worker thread of
// ours may not have started.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT hr_;
};

// Opens target with the program registered for class (a web address's
// handler for a file that is no address), or for target's own kind when
// className is empty.
bool shellOpen(const std::wstring& target, const std::wstring& className) {
  ComScope com;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  if (!className.empty()) {
    info.fMask |= SEE_MASK_CLASSNAME;
    info.lpClass = className.c_str();
  }
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  return ShellExecuteExW(&info) != FALSE;
}

}  // namespace

LaunchFile& LaunchFile::operator=(LaunchFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) {
      if (auto w = win::Widen(path_)) DeleteFileW(w->c_str());
    }
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

LaunchFile::~LaunchFile() {
  if (path_.empty()) return;
  if (auto w = win::Widen(path_)) DeleteFileW(w->c_str());
}

common::Result<LaunchFile> OpenBrowserPrivately(std::string_view address, const std::string& folder) {
  if (!IsBrowserAddress(address)) return common::Error("refusing to open this address");
  auto file = writeLaunchFile(address, folder);
  if (!file) return common::Wrap(std::move(file).error(), "open the default browser");
  const std::wstring url = fileURL(file->Path());
  const std::wstring edge = edgeProgram();
  if (!edge.empty() && startEdgeApp(edge, url)) return file;
  // The handler of web addresses, not of HTML files, which may be an editor:
  // the class the user chose for http, else http's own.
  std::wstring chosen = registryText(HKEY_CURRENT_USER, kHttpChoice, L"ProgId", 0);
  if (chosen.empty() || !shellOpen(url, chosen)) {
    if (!shellOpen(url, L"http")) return common::Error("could not open the default browser");
  }
  return file;
}

common::Status OpenBrowser(std::string_view address) {
  if (!IsBrowserAddress(address)) return common::Error("refusing to open this address");
  auto wide = win::Widen(address);
  if (!wide) return common::Error("refusing to open this address");
  // The address goes to the program registered for its scheme as one
  // argument; a checked http(s) address cannot name a program to run.
  if (!shellOpen(*wide, L"")) return common::Error("could not open the default browser");
  return common::Ok();
}

}  // namespace platform
