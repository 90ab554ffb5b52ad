#include "platform/folder_chain.h"

#include <windows.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/windows/error.h"
#include "platform/windows/file_handle.h"

namespace platform {

// Windows opens by full path only, so each folder is opened by its path
// while the one above it stays open: a folder with an open handle cannot be
// renamed or removed (no FILE_SHARE_DELETE is given), so no link can take
// the place of an already checked one while the walk goes on.
common::Status CheckFolderChain(const std::string& root, const std::string& rel) {
  if (root.find('\0') != std::string::npos || rel.find('\0') != std::string::npos) {
    return common::ErrnoErr(EINVAL, "open " + root);
  }
  auto wideRoot = win::WidePath(root, "open " + root);
  if (!wideRoot) return std::move(wideRoot).error();
  constexpr DWORD kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
  std::vector<win::Handle> held;
  held.emplace_back(CreateFileW(wideRoot->c_str(), FILE_READ_ATTRIBUTES, kShareNoDelete, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!held.back()) return win::LastErr("open " + root);
  std::string walked = root;
  std::wstring wideWalked = *wideRoot;
  std::string_view rest = rel;
  while (!rest.empty()) {
    const size_t slash = rest.find_first_of("/\\");
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    walked += "/" + name;
    if (name == "..") return common::ErrnoErr(EINVAL, "open " + walked);
    auto wideName = win::WidePath(name, "open " + walked);
    if (!wideName) return std::move(wideName).error();
    if (!wideWalked.empty() && wideWalked.back() != L'\\' && wideWalked.back() != L'/') wideWalked += L'\\';
    wideWalked += *wideName;
    win::Handle next(CreateFileW(wideWalked.c_str(), FILE_READ_ATTRIBUTES, kShareNoDelete, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!next) {
      const DWORD code = GetLastError();
      // Nothing more exists below (or a file is in the way, which making a
      // folder there reports): what is made new is no link.
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY) {
        return common::Ok();
      }
      return win::WindowsErr(code, "open " + walked);
    }
    BY_HANDLE_FILE_INFORMATION bi{};
    if (!GetFileInformationByHandle(next.get(), &bi)) return win::LastErr("open " + walked);
    if (win::IsLinkTag(win::ReparseTagOf(next.get(), bi.dwFileAttributes))) {
      return common::Error::Typed(LinkInPathError{}, "open " + walked + ": is a symbolic link");
    }
    if ((bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return common::Ok();
    held.push_back(std::move(next));
  }
  return common::Ok();
}

}  // namespace platform
