#include "platform/windows/move.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/windows/file_handle.h"

namespace platform::win {
namespace {

// Retrying a failed replace covers a scanner or an indexer reading the new
// or old file right after it was written; a program that keeps the file
// open longer makes the replace fail with the old file in place.
constexpr auto kHeldOpenPatience = std::chrono::milliseconds(2000);

bool heldOpen(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION;
}

bool readOnlyFile(const std::wstring& path, DWORD& attributes) {
  attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

DWORD MoveReplacing(const std::wstring& from, const std::wstring& to) {
  constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (MoveFileExW(from.c_str(), to.c_str(), kFlags)) return ERROR_SUCCESS;
  DWORD code = GetLastError();
  if (!heldOpen(code)) return code;

  DWORD attributes = 0;
  if (readOnlyFile(to, attributes)) {
    if (SetFileAttributesW(to.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
      if (MoveFileExW(from.c_str(), to.c_str(), kFlags)) return ERROR_SUCCESS;
      code = GetLastError();
      SetFileAttributesW(to.c_str(), attributes);
      if (!heldOpen(code)) return code;
    }
  }
  // A folder in the way answers "access denied" too, and waiting changes
  // nothing there.
  attributes = GetFileAttributesW(to.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return code;
  }
  const auto until = std::chrono::steady_clock::now() + kHeldOpenPatience;
  auto pause = std::chrono::milliseconds(5);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
    if (MoveFileExW(from.c_str(), to.c_str(), kFlags)) return ERROR_SUCCESS;
    code = GetLastError();
    if (!heldOpen(code)) return code;
  }
  return code;
}

DWORD RemoveFileOrLink(const std::wstring& path) {
  if (DeleteFileW(path.c_str())) return ERROR_SUCCESS;
  DWORD code = GetLastError();
  if (code != ERROR_ACCESS_DENIED) return code;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return code;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // A link to a folder is a folder entry to the system; the folder it
    // names is left alone. A real folder is not this call's to remove.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return code;
    Handle h = OpenExisting(path, FILE_READ_ATTRIBUTES, false);
    if (!h || !IsLinkTag(ReparseTagOf(h.get(), attributes))) return code;
    h.Reset();
    return RemoveDirectoryW(path.c_str()) ? ERROR_SUCCESS : GetLastError();
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return code;
  if (!SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) return code;
  if (DeleteFileW(path.c_str())) return ERROR_SUCCESS;
  code = GetLastError();
  SetFileAttributesW(path.c_str(), attributes);
  return code;
}

}  // namespace platform::win
