#include "platform/windows/move.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/random.h"
#include "platform/windows/file_handle.h"
#include "platform/windows/text.h"

namespace platform::win {
namespace {

// Retrying a failed replace covers a scanner or an indexer reading the new
// or old file right after it was written; a program that keeps the file
// open longer makes the replace fail with the old file in place.
constexpr auto kHeldOpenPatience = std::chrono::milliseconds(2000);

// FileRenameInfoEx (22 among FILE_INFO_BY_HANDLE_CLASS, Windows 10 1607 and
// later); mingw-w64's header hides it behind a version test that no
// _WIN32_WINNT value passes.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
// A code of our own: the system has no POSIX rename for this volume.
constexpr DWORD kNoPosixRename = 0xFFFFFFFF;

bool heldOpen(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION;
}

bool isPlainFolder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// The rename POSIX programs know: the target's name moves to the new file
// at once even while readers that share deletion hold the old one, which
// they go on reading. NTFS on Windows 10 1809 and later has it.
DWORD posixReplace(const std::wstring& from, const std::wstring& to) {
  Handle h(CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return GetLastError();
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, to.data(), info->FileNameLength);
  if (SetFileInformationByHandle(h.get(), kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()))) {
    return ERROR_SUCCESS;
  }
  const DWORD code = GetLastError();
  // Older systems, FAT and many network volumes do not know the class or the
  // flag; Wine 8 answers with an invalid parameter too.
  if (code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION ||
      code == ERROR_INVALID_LEVEL || code == ERROR_CALL_NOT_IMPLEMENTED) {
    return kNoPosixRename;
  }
  return code;
}

// Without the POSIX rename, a target that a reader holds open (sharing
// deletion) still cannot be replaced, but it can be renamed: it steps aside
// under a name of its own, the new file takes the name, and the old one is
// deleted (for good once the reader closes it). Should the new file not
// move in, the old one goes back.
DWORD replaceAside(const std::wstring& from, const std::wstring& to, DWORD original) {
  auto part = RandomHex(6);
  if (!part) return original;
  const std::wstring aside = to + L".replaced-" + std::wstring(part->begin(), part->end());
  if (!MoveFileExW(to.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) return GetLastError();
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    (void)RemoveFileOrLink(aside);
    return ERROR_SUCCESS;
  }
  const DWORD code = GetLastError();
  MoveFileExW(aside.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH);
  return code;
}

DWORD replaceOnce(const std::wstring& from, const std::wstring& to, bool& posix) {
  if (posix) {
    const DWORD code = posixReplace(from, to);
    if (code != kNoPosixRename) return code;
    posix = false;
  }
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return ERROR_SUCCESS;
  const DWORD code = GetLastError();
  if (code != ERROR_ACCESS_DENIED) return code;
  const DWORD attributes = GetFileAttributesW(to.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return code;
  return replaceAside(from, to, code);
}

// True when from and to name the same entry in another letter case: the
// same text but for case, whichever separators each uses.
bool caseOnly(std::wstring from, std::wstring to) {
  std::replace(from.begin(), from.end(), L'/', L'\\');
  std::replace(to.begin(), to.end(), L'/', L'\\');
  if (from == to) return false;
  return CompareStringOrdinal(from.c_str(), static_cast<int>(from.size()), to.c_str(), static_cast<int>(to.size()),
                              TRUE) == CSTR_EQUAL;
}

DWORD moveReplacing(const std::wstring& from, const std::wstring& to);

// A change of letter case only, through a name of its own in between: a
// rename whose target the file system finds to be the source itself is
// taken as done without a change by some (Wine 8, some network servers).
DWORD changeCase(const std::wstring& from, const std::wstring& to) {
  auto part = RandomHex(6);
  if (!part) return ERROR_NOT_ENOUGH_MEMORY;
  const std::wstring between = from + L".case-" + std::wstring(part->begin(), part->end());
  if (!MoveFileExW(from.c_str(), between.c_str(), MOVEFILE_WRITE_THROUGH)) return GetLastError();
  const DWORD code = moveReplacing(between, to);
  if (code != ERROR_SUCCESS) MoveFileExW(between.c_str(), from.c_str(), MOVEFILE_WRITE_THROUGH);
  return code;
}

}  // namespace

DWORD MoveReplacing(const std::wstring& from, const std::wstring& to) {
  if (caseOnly(from, to)) return changeCase(from, to);
  return moveReplacing(from, to);
}

namespace {

DWORD moveReplacing(const std::wstring& from, const std::wstring& to) {
  bool posix = true;
  DWORD code = replaceOnce(from, to, posix);
  if (code == ERROR_SUCCESS || !heldOpen(code)) return code;

  DWORD attributes = GetFileAttributesW(to.c_str());
  // A folder in the way answers "access denied" too, and waiting changes
  // nothing there.
  if (isPlainFolder(attributes)) return code;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    if (SetFileAttributesW(to.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
      code = replaceOnce(from, to, posix);
      if (code == ERROR_SUCCESS) return code;
      SetFileAttributesW(to.c_str(), attributes);
      if (!heldOpen(code)) return code;
    }
  }
  const auto until = std::chrono::steady_clock::now() + kHeldOpenPatience;
  auto pause = std::chrono::milliseconds(5);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
    code = replaceOnce(from, to, posix);
    if (code == ERROR_SUCCESS || !heldOpen(code)) return code;
  }
  return code;
}

}  // namespace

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
