// A fresh folder under the system's temporary folder for one Windows test,
// removed with everything in it when the test ends. Its name holds
// characters from outside ASCII, so every path through it checks that the
// code under test speaks to the system in wide characters.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace wintest {

class TestDir {
 public:
  TestDir() {
    static int made = 0;
    path_ = std::filesystem::temp_directory_path() /
            (L"zevrin-\u00e9t\u00e9-\u0434\u0438\u0440-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(++made));
    std::filesystem::create_directories(path_);
  }
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::wstring& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The program speaks UTF-8 inside.
inline std::string Utf8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace wintest
