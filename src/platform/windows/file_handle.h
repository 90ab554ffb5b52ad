// File handles and file details for the Windows implementations of the
// platform's file services: an owned HANDLE, the int form in which the seam
// carries one, paths turned wide at the system call, and FileInfo from what
// the system reports for an open file or a folder entry. Each Handle owns its
// HANDLE alone and closes it when it goes.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "platform/local_fs.h"

namespace platform::win {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = other.Release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  explicit operator bool() const { return valid(); }
  HANDLE Release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  void Reset() {
    if (valid()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// A kernel handle is significant in its low 32 bits (the rule Windows keeps
// for 32-bit and 64-bit processes sharing handles), so the seam's int holds
// one; -1 is INVALID_HANDLE_VALUE either way.
inline int FdFromHandle(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }
inline HANDLE HandleFromFd(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }

// Every reader and writer of ours lets others read, write, rename and delete
// the file meanwhile, as a POSIX program would expect of its neighbours.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// path as UTF-16 for a "W" call; a name that cannot be one (not UTF-8, a NUL
// inside) fails with "context: reason" carrying ErrnoError{EINVAL}.
common::Result<std::wstring> WidePath(std::string_view path, std::string_view context);

// Milliseconds since 1970 for a FILETIME (100 ns steps since 1601).
std::int64_t UnixMsFromFileTime(const FILETIME& t);
// The other way round, for times set on a file.
FILETIME FileTimeFromUnixMs(std::int64_t ms);
// Sets the last access and last write times of an open handle (opened with
// FILE_WRITE_ATTRIBUTES); false with GetLastError() set on a failure.
bool SetHandleTimes(HANDLE h, std::int64_t accessMs, std::int64_t modMs);

// True for a reparse point that names another file or folder: a symbolic
// link, a junction and their kind. Other reparse points (files kept in the
// cloud, deduplicated files) are what they hold, not links.
bool IsLinkTag(DWORD reparseTag);

// The reparse tag of an open file, 0 when it is no reparse point.
DWORD ReparseTagOf(HANDLE h, DWORD attributes);

// Details of an open file or folder. mode is made up from what Windows has:
// 0444 for a read-only file, 0644 for another, 0755 for a folder, 0777 for
// a link; the access list is not reflected.
common::Result<FileInfo> InfoOfHandle(HANDLE h, std::string_view context);
// Details from a folder entry as FindFirstFileEx reports it. A listing tells
// no volume or file index, so device and inode stay 0 (unknown).
FileInfo InfoOfFindData(const WIN32_FIND_DATAW& d);
FileType TypeOf(DWORD attributes, DWORD reparseTag);
unsigned ModeOf(FileType type, DWORD attributes);

// Opens an existing path with access for a look at what it is: folders too
// (FILE_FLAG_BACKUP_SEMANTICS), and with follow false the link itself
// rather than where it leads.
Handle OpenExisting(const std::wstring& path, DWORD access, bool follow);

// What OpenRegularNoFollow found at a path that is no regular file.
enum class NotRegular { None, Link, Other };
struct RegularFile {
  Handle handle;
  BY_HANDLE_FILE_INFORMATION info{};
  NotRegular refused = NotRegular::None;
};
// Opens path for reading without following a final link and checks that it
// is a regular file on a disk; refused says what it was otherwise (the
// handle is then closed). A reparse point that is no link (a cloud file) is
// opened a second time through its filter, and kept only when that is the
// same file. Errors are "context: cause" with the system's code.
common::Result<RegularFile> OpenRegularNoFollow(const std::wstring& path, DWORD access, std::string_view context);

// The directory part of path ("." when there is none); both separators count.
std::string ParentOf(const std::string& path);
bool IsSeparator(char c);

}  // namespace platform::win
