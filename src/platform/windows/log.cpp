#include "platform/log.h"

#include <windows.h>

#include <cstdio>
#include <mutex>

#include "platform/fd.h"
#include "platform/file.h"
#include "platform/log_line.h"
#include "platform/windows/error.h"
#include "platform/windows/text.h"

namespace platform {
namespace {

HANDLE asHandle(const UniqueFd& fd) { return reinterpret_cast<HANDLE>(static_cast<INT_PTR>(fd.fd())); }

// The local time now, and how far it is ahead of UTC in minutes. Both come
// from one reading of the clock through the system's time zone rules, as
// the C runtime's localtime reads a TZ variable of its own.
SYSTEMTIME localNow(long* offsetMinutes) {
  FILETIME utcFt{};
  GetSystemTimeAsFileTime(&utcFt);
  SYSTEMTIME utc{}, local{};
  FileTimeToSystemTime(&utcFt, &utc);
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  if (offsetMinutes != nullptr) {
    FILETIME localFt{};
    SystemTimeToFileTime(&local, &localFt);
    auto ticks = [](const FILETIME& f) {
      return static_cast<long long>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
    };
    // FILETIME counts 100 ns; 600000000 of them make a minute.
    long long diff = ticks(localFt) - ticks(utcFt);
    *offsetMinutes = static_cast<long>((diff + (diff < 0 ? -300000000LL : 300000000LL)) / 600000000LL);
  }
  return local;
}

// Writes every line with one WriteFile on a handle opened for appending
// only, under the mutex, so lines of different threads never mix.
class FileLogger final : public common::Logger {
 public:
  explicit FileLogger(UniqueFd file) : file_(std::move(file)) {}

  void Log(std::string_view message) override {
    SYSTEMTIME t = localNow(nullptr);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04u/%02u/%02u %02u:%02u:%02u ", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond);
    std::string line = stamp;
    // One line break may end the message; every other one (and every other
    // control character) is written escaped, so a text from elsewhere, such
    // as a server's error, can never start a line of its own.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    AppendOneLine(line, message);
    line += '\n';

    std::lock_guard<std::mutex> g(mu_);
    std::string_view rest = line;
    while (!rest.empty()) {
      DWORD n = 0;
      // A log that cannot be written loses the line; the program goes on.
      if (!WriteFile(asHandle(file_), rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr) || n == 0) return;
      rest.remove_prefix(n);
    }
  }

 private:
  std::mutex mu_;
  UniqueFd file_;
};

// The current local time as RFC 3339 with its zone offset, for example
// 2024-03-05T09:07:02+01:00.
std::string rfc3339Now() {
  long off = 0;
  SYSTEMTIME t = localNow(&off);
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02uT%02u:%02u:%02u%c%02ld:%02ld", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond, sign, off / 60, off % 60);
  return stamp;
}

void rotate(const std::string& path, const std::wstring& widePath) {
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!GetFileAttributesExW(widePath.c_str(), GetFileExInfoStandard, &info)) return;
  long long size = (static_cast<long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size < kLogRotateSize) return;
  const std::string old = path + ".1";
  auto wideOld = win::Widen(old);
  if (!wideOld) return;
  if (!MoveFileExW(widePath.c_str(), wideOld->c_str(), MOVEFILE_REPLACE_EXISTING)) {
    common::Error err = win::LastErr("rename " + path + " " + old);
    std::fprintf(stderr, "%s log rotate: %s\n", rfc3339Now().c_str(), err.Message().c_str());
  }
}

}  // namespace

common::Result<std::shared_ptr<common::Logger>> OpenLog(const std::string& path) {
  auto widePath = win::Widen(path);
  if (!widePath) return common::Wrap(std::move(widePath).error(), "open " + path);
  // The folder's access list, not a mode, keeps others out on Windows;
  // MakeDirs gives it.
  std::size_t slash = path.find_last_of("\\/");
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MakeDirs(path.substr(0, slash), 0700); !s) return std::move(s).error();
  }
  rotate(path, *widePath);
  // FILE_APPEND_DATA alone makes every write land at the end, as O_APPEND
  // does; others may read the log meanwhile, not write or remove it. The
  // handle is not inherited by the programs the process starts.
  HANDLE h = CreateFileW(widePath->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::LastErr("open " + path);
  UniqueFd file(static_cast<int>(reinterpret_cast<INT_PTR>(h)));
  return std::shared_ptr<common::Logger>(std::make_shared<FileLogger>(std::move(file)));
}

}  // namespace platform
