#include "platform/file.h"

#include <windows.h>

#include <cerrno>

#include "platform/random.h"
#include "platform/sync.h"
#include "platform/windows/error.h"
#include "platform/windows/file_handle.h"
#include "platform/windows/move.h"
#include "platform/windows/owner_only.h"

namespace platform {
namespace {

using win::Handle;

bool isFolder(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// "C:\", "C:", "\" and "\\server\share" have no parent to make.
bool isRoot(const std::string& path) { return win::ParentOf(path) == path || path.size() <= 2; }

}  // namespace

common::Status MakeDirs(const std::string& path, unsigned mode) {
  auto wide = win::WidePath(path, "mkdir " + path);
  if (!wide) return std::move(wide).error();
  const DWORD a = GetFileAttributesW(wide->c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return common::Ok();
    return common::ErrnoErr(ENOTDIR, "mkdir " + path);
  }
  if (!isRoot(path)) {
    const std::string parent = win::ParentOf(path);
    if (parent != "." && parent != path) {
      if (auto s = MakeDirs(parent, mode); !s) return s;
    }
  }
  std::unique_ptr<win::OwnerOnly> security;
  auto attributes = win::AttributesForMode(mode, win::OwnerOnly::For::Folder, security);
  if (!attributes) return common::Wrap(std::move(attributes).error(), "mkdir " + path);
  if (!CreateDirectoryW(wide->c_str(), *attributes)) {
    const DWORD code = GetLastError();
    // Someone else may have made it between the look and the create.
    if (isFolder(*wide)) return common::Ok();
    return win::WindowsErr(code, "mkdir " + path);
  }
  return common::Ok();
}

common::Result<std::string> ReadFile(const std::string& path) {
  auto wide = win::WidePath(path, "open " + path);
  if (!wide) return std::move(wide).error();
  Handle h(CreateFileW(wide->c_str(), GENERIC_READ, win::kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr));
  if (!h) return win::LastErr("open " + path);
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      const DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) break;
      return win::WindowsErr(code, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

bool IsNotExist(const common::Error& err) {
  const common::ErrnoError* e = err.Find<common::ErrnoError>();
  return e != nullptr && e->code == ENOENT;
}

common::Status ReplaceFileAtomic(const std::string& path, std::string_view data, std::string_view tempPrefix,
                                 std::string_view tempSuffix) {
  auto widePath = win::WidePath(path, "open " + path);
  if (!widePath) return std::move(widePath).error();
  const std::string dir = win::ParentOf(path);
  // A new file with the owner-only list keeps it through the rename: the
  // replaced file is the user's alone like a 0600 file.
  auto security = win::OwnerOnly::Make(win::OwnerOnly::For::File);
  if (!security) return common::Wrap(std::move(security).error(), "create temporary file");
  // The temporary name is joined as the caller joined path, so messages
  // show one kind of separator.
  const size_t lastSep = path.find_last_of("/\\");
  const std::string join = !dir.empty() && win::IsSeparator(dir.back()) ? ""
                           : lastSep != std::string::npos             ? std::string(1, path[lastSep])
                                                                      : std::string("\\");
  std::string tmp;
  std::wstring wideTmp;
  Handle h;
  // A name that is taken (by a file left from a crash, or by someone else) is
  // never reused: the random part is drawn again. CREATE_NEW fails on any
  // name that exists, a link included, so nothing is reached through one.
  for (int attempt = 0; attempt < 100 && !h; ++attempt) {
    auto part = RandomHex(8);
    if (!part) return common::Wrap(std::move(part).error(), "create temporary file");
    tmp = dir + join + std::string(tempPrefix) + *part + std::string(tempSuffix);
    auto w = win::WidePath(tmp, "open " + tmp);
    if (!w) return std::move(w).error();
    wideTmp = std::move(*w);
    h = Handle(CreateFileW(wideTmp.c_str(), GENERIC_WRITE, 0, security->Attributes(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
      return win::LastErr("open " + tmp);
    }
  }
  if (!h) return common::ErrnoErr(EEXIST, "open " + tmp);

  auto fail = [&](common::Error err) -> common::Status {
    h.Reset();
    DeleteFileW(wideTmp.c_str());
    return err;
  };
  UniqueFd fd(win::FdFromHandle(h.get()));
  common::Status written = WriteAllFd(fd, data, tmp);
  // Without this flush a power loss after the rename can leave an empty or
  // torn file under the final name, with the previous copy already gone.
  if (written) written = FlushFd(fd, tmp);
  (void)fd.Release();
  if (!written) return fail(std::move(written).error());
  if (!CloseHandle(h.Release())) return fail(win::LastErr("close " + tmp));

  const std::string bak = path + ".bak";
  auto wideBak = win::WidePath(bak, "open " + bak);
  if (!wideBak) return fail(std::move(wideBak).error());
  (void)win::RemoveFileOrLink(*wideBak);
  const DWORD a = GetFileAttributesW(widePath->c_str());
  // A folder at path was never written here; the final rename is left to
  // refuse it.
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    // The previous copy gets ".bak" as a second name, so a file stays under
    // path the whole time and a crash leaves the old copy findable beside
    // it (the profile store restores it from there).
    if (!CreateHardLinkW(wideBak->c_str(), widePath->c_str(), nullptr)) {
      const DWORD code = GetLastError();
      // FAT and some network volumes have no hard links: a copy serves.
      const bool noLinks =
          code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED || code == ERROR_TOO_MANY_LINKS;
      if (!noLinks) return fail(win::WindowsErr(code, "link " + path + " " + bak));
      if (!CopyFileW(widePath->c_str(), wideBak->c_str(), TRUE)) {
        return fail(win::LastErr("copy " + path + " " + bak));
      }
    }
  }
  const DWORD moved = win::MoveReplacing(wideTmp, *widePath);
  if (moved != ERROR_SUCCESS) {
    // The old file is still under path; its second name goes.
    (void)win::RemoveFileOrLink(*wideBak);
    return fail(win::WindowsErr(moved, "rename " + tmp + " " + path));
  }
  // A rename by MoveFileEx was on the disk when it returned (write-through);
  // one by handle (the POSIX rename) is made durable by flushing the folder.
  common::Status synced = FlushDir(dir);
  (void)win::RemoveFileOrLink(*wideBak);
  return synced;
}

}  // namespace platform
