#include "platform/local_fs.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cwchar>

#include "platform/windows/error.h"
#include "platform/windows/file_handle.h"
#include "platform/windows/move.h"
#include "platform/windows/owner_only.h"
#include "platform/windows/text.h"

namespace platform {
namespace {

// The details of the entry at path through a handle (which gives the volume
// and file index); when the entry cannot be opened even to read its
// attributes (a paging file, an entry the access list closes), from the
// folder's listing instead, without the index.
common::Result<FileInfo> statWide(const std::string& path, bool follow, std::string_view context) {
  auto wide = win::WidePath(path, context);
  if (!wide) return std::move(wide).error();
  win::Handle h = win::OpenExisting(*wide, FILE_READ_ATTRIBUTES, follow);
  if (h) return win::InfoOfHandle(h.get(), context);
  const DWORD code = GetLastError();
  const bool wildcard = wide->find_first_of(L"*?") != std::wstring::npos;
  if ((code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED) || wildcard) {
    return win::WindowsErr(code, context);
  }
  WIN32_FIND_DATAW d{};
  HANDLE find = FindFirstFileExW(wide->c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return win::WindowsErr(code, context);
  FindClose(find);
  FileInfo fi = win::InfoOfFindData(d);
  // A link the system would not let us follow has no target to report.
  if (follow && fi.type == FileType::Symlink) return win::WindowsErr(code, context);
  return fi;
}

// path\* for FindFirstFileEx; a bare drive "C:" is its root here, never
// the drive's current folder.
std::wstring pattern(std::wstring folder) {
  if (folder.size() == 2 && folder[1] == L':') folder += L'\\';
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  return folder + L"*";
}

}  // namespace

common::Result<FileInfo> StatPath(const std::string& path) { return statWide(path, true, "stat " + path); }

common::Result<FileInfo> LStatPath(const std::string& path) { return statWide(path, false, "lstat " + path); }

common::Result<std::vector<DirEntry>> ReadDirInfo(const std::string& path) {
  auto wide = win::WidePath(path, "open " + path);
  if (!wide) return std::move(wide).error();
  WIN32_FIND_DATAW d{};
  // FindExInfoBasic leaves out the short 8.3 names, which are costly to
  // look up; a large fetch asks for more entries per trip to the disk.
  HANDLE find = FindFirstFileExW(pattern(*wide).c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntry> out;
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A volume's root has no "." or "..", so an empty one lists nothing.
    if (code == ERROR_FILE_NOT_FOUND) return out;
    return win::WindowsErr(code, "open " + path);
  }
  std::unique_ptr<void, decltype(&FindClose)> closer(find, &FindClose);
  for (;;) {
    std::wstring_view name(d.cFileName);
    if (name != L"." && name != L"..") {
      DirEntry e;
      e.name = win::Narrow(name);
      e.info = win::InfoOfFindData(d);
      e.type = e.info.type;
      e.hasInfo = true;
      out.push_back(std::move(e));
    }
    if (!FindNextFileW(find, &d)) {
      const DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      return win::WindowsErr(code, "read folder " + path);
    }
  }
  return out;
}

common::Status MakeDir(const std::string& path, unsigned mode) {
  auto wide = win::WidePath(path, "mkdir " + path);
  if (!wide) return std::move(wide).error();
  std::unique_ptr<win::OwnerOnly> security;
  auto attributes = win::AttributesForMode(mode, win::OwnerOnly::For::Folder, security);
  if (!attributes) return common::Wrap(std::move(attributes).error(), "mkdir " + path);
  if (!CreateDirectoryW(wide->c_str(), *attributes)) return win::LastErr("mkdir " + path);
  return common::Ok();
}

common::Status SetTimesNoFollow(const std::string& path, std::int64_t accessMs, std::int64_t modMs) {
  auto wide = win::WidePath(path, "set times of " + path);
  if (!wide) return std::move(wide).error();
  win::Handle h = win::OpenExisting(*wide, FILE_WRITE_ATTRIBUTES, false);
  if (!h) return win::LastErr("set times of " + path);
  if (!win::SetHandleTimes(h.get(), accessMs, modMs)) return win::LastErr("set times of " + path);
  return common::Ok();
}

common::Status RenameNoReplace(const std::string& from, const std::string& to) {
  auto wideFrom = win::WidePath(from, "rename " + from);
  if (!wideFrom) return std::move(wideFrom).error();
  auto wideTo = win::WidePath(to, "rename " + from);
  if (!wideTo) return std::move(wideTo).error();
  // Without MOVEFILE_REPLACE_EXISTING the file system itself refuses a
  // target that exists, in the same step as the rename.
  if (!MoveFileExW(wideFrom->c_str(), wideTo->c_str(), MOVEFILE_WRITE_THROUGH)) return win::LastErr("rename " + from);
  return common::Ok();
}

common::Status RenameReplacing(const std::string& from, const std::string& to) {
  auto wideFrom = win::WidePath(from, "rename " + from);
  if (!wideFrom) return std::move(wideFrom).error();
  auto wideTo = win::WidePath(to, "rename " + from);
  if (!wideTo) return std::move(wideTo).error();
  const DWORD code = win::MoveReplacing(*wideFrom, *wideTo);
  if (code != ERROR_SUCCESS) return win::WindowsErr(code, "rename " + from);
  return common::Ok();
}

common::Status RemoveDir(const std::string& path) {
  auto wide = win::WidePath(path, "remove " + path);
  if (!wide) return std::move(wide).error();
  if (!RemoveDirectoryW(wide->c_str())) return win::LastErr("remove " + path);
  return common::Ok();
}

common::Result<std::vector<std::string>> VolumeRoots() {
  wchar_t buf[512];
  const DWORD n = GetLogicalDriveStringsW(static_cast<DWORD>(std::size(buf)) - 1, buf);
  if (n == 0) return win::LastErr("list the drives");
  if (n >= std::size(buf)) return common::Error("list the drives: too many drives");
  // "C:\", "D:\"... each ended by a NUL, in the order of their letters.
  std::vector<std::string> roots;
  for (const wchar_t* p = buf; *p != L'\0'; p += wcslen(p) + 1) roots.push_back(win::Narrow(p));
  // The system's drive comes first, as "/" does on Linux.
  wchar_t windows[MAX_PATH];
  const UINT w = GetSystemWindowsDirectoryW(windows, MAX_PATH);
  if (w >= 2 && w < MAX_PATH && windows[1] == L':' && windows[0] < 0x80) {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(windows[0])));
    auto it = std::find_if(roots.begin(), roots.end(), [&](const std::string& r) {
      return !r.empty() && std::toupper(static_cast<unsigned char>(r[0])) == letter;
    });
    if (it != roots.end()) std::rotate(roots.begin(), it, it + 1);
  }
  return roots;
}

LocalNameRule NameRuleForLocalFiles() { return LocalNameRule::Windows; }

}  // namespace platform
