#include "platform/browser.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "fs_fixtures.h"
#include "platform/file.h"
#include "support/eventually.h"

namespace {

using fstest::Slurp;
using fstest::TempFolder;
using fstest::Wide;

constexpr wchar_t kEdgeAppPath[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
constexpr wchar_t kUserHttpClass[] = L"Software\\Classes\\http";
constexpr wchar_t kHttpChoice[] =
    L"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice";

bool keyExists(HKEY root, const wchar_t* key, REGSAM view = 0) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key, 0, KEY_READ | view, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

std::wstring registryText(HKEY root, const wchar_t* key, const wchar_t* value) {
  wchar_t buf[512];
  DWORD size = sizeof buf;
  if (RegGetValueW(root, key, value, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return {};
  return buf;
}

// A registry key this test made, removed with everything below it when the
// test ends.
class MadeKey {
 public:
  MadeKey(const wchar_t* key, const std::wstring& value) : key_(key) {
    ok_ = RegSetKeyValueW(HKEY_CURRENT_USER, key, nullptr, REG_SZ, value.c_str(),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  ~MadeKey() { RegDeleteTreeW(HKEY_CURRENT_USER, key_); RegDeleteKeyW(HKEY_CURRENT_USER, key_); }
  MadeKey(const MadeKey&) = delete;
  MadeKey& operator=(const MadeKey&) = delete;
  bool ok() const { return ok_; }

 private:
  const wchar_t* key_;
  bool ok_ = false;
};

// The stand-in browser, copied into its own folder of tmp so that what it
// records stays in the test's folder.
struct StandIn {
  std::string exe;
  std::string record;
};
StandIn copyStandIn(const TempFolder& tmp, const std::string& folderName, const std::string& exeName) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir(self, n);
  dir.erase(dir.find_last_of(L'\\') + 1);
  StandIn s;
  const std::string folder = tmp.Path() + "\\" + folderName;
  EXPECT_TRUE(CreateDirectoryW(Wide(folder).c_str(), nullptr));
  s.exe = folder + "\\" + exeName;
  s.record = folder + "\\commands.txt";
  EXPECT_TRUE(CopyFileW((dir + L"zevrin_fake_browser.exe").c_str(), Wide(s.exe).c_str(), TRUE)) << GetLastError();
  return s;
}

std::string waitForRecord(const StandIn& s, size_t lines) {
  std::string text;
  support::Eventually([&] {
    if (GetFileAttributesW(Wide(s.record).c_str()) == INVALID_FILE_ATTRIBUTES) return false;
    text = Slurp(s.record);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
  });
  return text;
}

// The launch file's URL as the browser must see it: every byte outside the
// plainest characters escaped.
std::string fileURL(const std::string& path) {
  std::string url = "file:///";
  char hex[4];
  for (char c : path) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\\') {
      url += '/';
    } else if (isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
      url += c;
    } else {
      snprintf(hex, sizeof hex, "%%%02X", u);
      url += hex;
    }
  }
  return url;
}

const std::string kAddress = "http://127.0.0.1:18090/?token=s3cret-T0ken&x='1'";
const std::string kEscapedAddress = "http://127.0.0.1:18090/?token=s3cret-T0ken&amp;x=&#39;1&#39;";

// A private launch opens the launch file in Edge's app mode.
void checkEdgeAppMode() {
  TempFolder tmp;
  StandIn edge = copyStandIn(tmp, "Edge Stand-in", "msedge.exe");
  MadeKey appPath(kEdgeAppPath, Wide(edge.exe).native());
  ASSERT_TRUE(appPath.ok());
  const std::string run = tmp.Path() + "\\run Grüße";
  ASSERT_TRUE(platform::MakeDirs(run, 0700));

  std::string launch;
  {
    auto file = platform::OpenBrowserPrivately(kAddress, run);
    ASSERT_TRUE(file) << file.error().Message();
    launch = file->Path();
    EXPECT_EQ(launch.rfind(run + "\\open-", 0), 0u) << launch;
    EXPECT_TRUE(launch.ends_with(".html")) << launch;
    const std::string commands = waitForRecord(edge, 1);
    EXPECT_EQ(commands, "\"" + edge.exe + "\" --app=" + fileURL(launch) + "\n");
    EXPECT_NE(commands.find("run%20Gr%C3%BC%C3%9Fe/open-"), std::string::npos) << commands;
    EXPECT_EQ(commands.find("s3cret"), std::string::npos) << commands;
    // The address is in the page only, which only the user may read.
    const std::string page = Slurp(launch);
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0; url=" + kEscapedAddress + "\">"),
              std::string::npos)
        << page;
    fstest::ExpectOwnerOnly(launch, false);
  }
  EXPECT_EQ(GetFileAttributesW(Wide(launch).c_str()), INVALID_FILE_ATTRIBUTES);
}

// Under Wine the handler of web addresses is winebrowser, which hands the
// address to the first program of HKCU\Software\Wine\WineBrowser's
// "Browsers" that starts; for the test that is a shell line on the Linux
// side that appends its argument to a file. The value before the test comes
// back when it ends.
class WineBrowserRecorder {
 public:
  explicit WineBrowserRecorder(const std::string& record) {
    using UnixName = char*(CDECL*)(LPCWSTR);
    auto unixName = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (unixName == nullptr) return;
    char* unixRecord = unixName(Wide(record).c_str());
    if (unixRecord == nullptr) return;
    const std::wstring line = L"/bin/sh -c \"printf '%s\\n' \\\"$0\\\" >> '" +
                              Wide(std::string(unixRecord)).native() + L"'\"";
    HeapFree(GetProcessHeap(), 0, unixRecord);
    old_ = registryText(HKEY_CURRENT_USER, kWineBrowser, L"Browsers");
    ok_ = RegSetKeyValueW(HKEY_CURRENT_USER, kWineBrowser, L"Browsers", REG_SZ, line.c_str(),
                          static_cast<DWORD>((line.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  ~WineBrowserRecorder() {
    if (!ok_) return;
    if (old_.empty()) {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, kWineBrowser, L"Browsers");
    } else {
      RegSetKeyValueW(HKEY_CURRENT_USER, kWineBrowser, L"Browsers", REG_SZ, old_.c_str(),
                      static_cast<DWORD>((old_.size() + 1) * sizeof(wchar_t)));
    }
  }
  WineBrowserRecorder(const WineBrowserRecorder&) = delete;
  WineBrowserRecorder& operator=(const WineBrowserRecorder&) = delete;
  bool ok() const { return ok_; }

 private:
  static constexpr wchar_t kWineBrowser[] = L"Software\\Wine\\WineBrowser";
  std::wstring old_;
  bool ok_ = false;
};

// Without Edge, a private launch and a plain one go to the handler of web
// addresses. Returns why it could not be checked here, or "".
std::string checkWebAddressHandler() {
  if (keyExists(HKEY_LOCAL_MACHINE, kEdgeAppPath, KEY_WOW64_64KEY) ||
      keyExists(HKEY_LOCAL_MACHINE, kEdgeAppPath, KEY_WOW64_32KEY)) {
    return "Microsoft Edge is installed for the whole machine";
  }
  // Wine names the "http" class itself as the user's choice.
  const std::wstring chosen = registryText(HKEY_CURRENT_USER, kHttpChoice, L"ProgId");
  if (keyExists(HKEY_CURRENT_USER, kUserHttpClass) || (!chosen.empty() && chosen != L"http")) {
    return "this user has a handler of web addresses of their own";
  }
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, kEdgeAppPath));
  TempFolder tmp;
  StandIn browser = copyStandIn(tmp, "Browser", "browser.exe");
  // Windows: the user's own class for http, which it merges over the
  // machine's. Wine: its browser list.
  MadeKey handler(L"Software\\Classes\\http\\shell\\open\\command", L"\"" + Wide(browser.exe).native() + L"\" \"%1\"");
  if (!handler.ok()) return "the user's classes cannot be written";
  MadeKey protocol(kUserHttpClass, L"URL:HyperText Transfer Protocol");
  if (!protocol.ok()) return "the user's classes cannot be written";
  RegSetKeyValueW(HKEY_CURRENT_USER, kUserHttpClass, L"URL Protocol", REG_SZ, L"", sizeof(wchar_t));
  const bool wine = fstest::UnderWine();
  std::optional<WineBrowserRecorder> wineBrowser;
  if (wine) {
    browser.record = tmp.Path() + "\\wine-browser.txt";
    wineBrowser.emplace(browser.record);
    if (!wineBrowser->ok()) return "Wine's browser list cannot be written";
  }

  auto file = platform::OpenBrowserPrivately(kAddress, tmp.Path());
  EXPECT_TRUE(file) << file.error().Message();
  if (!file) return "";
  std::string commands = waitForRecord(browser, 1);
  EXPECT_EQ(commands.find("s3cret"), std::string::npos) << commands;
  if (wine) {
    // winebrowser turns the file URL into the Unix path's.
    const std::string name = file->Path().substr(file->Path().rfind('\\') + 1);
    EXPECT_TRUE(commands.starts_with("file:///")) << commands;
    EXPECT_TRUE(commands.ends_with("/" + name + "\n")) << commands;
  } else {
    EXPECT_EQ(commands, "\"" + browser.exe + "\" \"" + fileURL(file->Path()) + "\"\n");
  }

  EXPECT_TRUE(platform::OpenBrowser("http://127.0.0.1:18090/plain"));
  commands = waitForRecord(browser, 2);
  const std::string expected = wine ? "http://127.0.0.1:18090/plain\n"
                                    : "\"" + browser.exe + "\" \"http://127.0.0.1:18090/plain\"\n";
  EXPECT_TRUE(commands.ends_with(expected)) << commands;
  return "";
}

// Both choices in one test: they change the user's registry, which no two
// tests may do at once.
TEST(WindowsBrowser, PrivateLaunchPrefersEdgeAppModeElseTheWebAddressHandler) {
  const std::string skipped = checkWebAddressHandler();
  checkEdgeAppMode();
  if (!skipped.empty()) GTEST_SKIP() << "Edge's app mode checked; the web address handler not: " << skipped;
}

TEST(WindowsBrowser, RefusesAnythingButWebAddresses) {
  TempFolder tmp;
  for (const char* address : {"file:///C:/windows/win.ini", "javascript:alert(1)", "C:\\windows\\notepad.exe",
                              "calc.exe", "http:///x", "ms-settings:privacy", "\\\\server\\share\\x.exe"}) {
    auto s = platform::OpenBrowser(address);
    ASSERT_FALSE(s) << address;
    EXPECT_EQ(s.error().Message(), "refusing to open this address") << address;
    auto f = platform::OpenBrowserPrivately(address, tmp.Path());
    ASSERT_FALSE(f) << address;
    EXPECT_EQ(f.error().Message(), "refusing to open this address") << address;
  }
  EXPECT_TRUE(fstest::Names(tmp.Path()).empty());
  auto noFolder = platform::OpenBrowserPrivately(kAddress, tmp.Path() + "\\missing");
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().Message().rfind("open the default browser: create a launch file in \"", 0), 0u)
      << noFolder.error().Message();
  EXPECT_EQ(noFolder.error().Message().find("s3cret"), std::string::npos);
}

}  // namespace
