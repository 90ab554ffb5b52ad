#include "platform/sync.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/windows/error.h"
#include "platform/windows/file_handle.h"
#include "platform/windows/owner_only.h"

namespace platform {

common::Result<UniqueFd> OpenSyncedFile(const std::string& path, OpenFor how, unsigned mode) {
  auto wide = win::WidePath(path, "open " + path);
  if (!wide) return std::move(wide).error();
  DWORD access = 0;
  DWORD disposition = 0;
  switch (how) {
    case OpenFor::ReadWriteCreate:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = OPEN_ALWAYS;
      break;
    // CREATE_NEW fails on any name that exists, a dangling link included,
    // and so never follows one.
    case OpenFor::CreateNew:
      access = GENERIC_WRITE;
      disposition = CREATE_NEW;
      break;
    // Without FILE_WRITE_DATA every write goes to the end of the file, as
    // with O_APPEND, whoever else writes there.
    case OpenFor::Append:
      access = FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
      disposition = OPEN_ALWAYS;
      break;
  }
  // The mode counts only for a file made here, as open(2)'s does: an
  // owner-only mode gives the new file the owner-only access list in the
  // same step that creates it, so it is never readable by others, and a mode
  // without the owner's write bit marks it read-only.
  std::unique_ptr<win::OwnerOnly> security;
  auto attributes = win::AttributesForMode(mode, win::OwnerOnly::For::File, security);
  if (!attributes) return common::Wrap(std::move(attributes).error(), "open " + path);
  const DWORD flags = (mode & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  HANDLE h = CreateFileW(wide->c_str(), access, win::kShareAll, *attributes, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::LastErr("open " + path);
  return UniqueFd(win::FdFromHandle(h));
}

common::Status WriteAllFd(const UniqueFd& fd, std::string_view data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(win::HandleFromFd(fd.fd()), data.data() + done, chunk, &n, nullptr)) {
      return win::LastErr("write " + path);
    }
    // A write that takes nothing would otherwise loop for ever.
    if (n == 0) return common::ErrnoErr(EIO, "write " + path);
    done += n;
  }
  return common::Ok();
}

common::Status FlushFd(const UniqueFd& fd, const std::string& path) {
  if (!FlushFileBuffers(win::HandleFromFd(fd.fd()))) return win::LastErr("sync " + path);
  return common::Ok();
}

common::Status FlushDir(const std::string& path) {
  // Windows has no fsync of a folder's entries as such. A rename through
  // MoveFileEx with MOVEFILE_WRITE_THROUGH (which ours pass) returns only
  // once it is on the disk; for the others, FlushFileBuffers takes a folder
  // handle opened for writing with FILE_FLAG_BACKUP_SEMANTICS and flushes
  // the folder's metadata where the file system does so (NTFS). A file
  // system that refuses it (FAT, a network share) has nothing more to give,
  // which is no failure.
  auto wide = win::WidePath(path, "open " + path);
  if (!wide) return std::move(wide).error();
  win::Handle h = win::OpenExisting(*wide, GENERIC_READ | GENERIC_WRITE, true);
  if (!h) {
    const DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED) return common::Ok();
    return win::WindowsErr(code, "open " + path);
  }
  if (!FlushFileBuffers(h.get())) {
    const DWORD code = GetLastError();
    if (code == ERROR_INVALID_FUNCTION || code == ERROR_ACCESS_DENIED || code == ERROR_NOT_SUPPORTED ||
        code == ERROR_INVALID_PARAMETER) {
      return common::Ok();
    }
    return win::WindowsErr(code, "sync " + path);
  }
  return common::Ok();
}

}  // namespace platform
