#include "platform/lookup.h"

#include <windows.h>

#include <cerrno>

#include "platform/local_fs.h"
#include "platform/windows/error.h"
#include "platform/windows/file_handle.h"
#include "platform/windows/move.h"
#include "platform/windows/owner_only.h"

namespace platform {

common::Result<EntryInfo> LookupNoFollow(const std::string& path) {
  auto fi = LStatPath(path);
  if (!fi) return std::move(fi).error();
  EntryInfo info;
  info.size = fi->size;
  switch (fi->type) {
    case FileType::Symlink: info.kind = EntryKind::Link; break;
    case FileType::Directory: info.kind = EntryKind::Folder; break;
    case FileType::Regular: info.kind = EntryKind::File; break;
    case FileType::Other: info.kind = EntryKind::Other; break;
  }
  return info;
}

common::Result<std::string> ReadRegularFile(const std::string& path, long long maxBytes) {
  auto wide = win::WidePath(path, "open " + path);
  if (!wide) return std::move(wide).error();
  auto f = win::OpenRegularNoFollow(*wide, GENERIC_READ, "open " + path);
  if (!f) return std::move(f).error();
  if (f->refused != win::NotRegular::None) return common::Error(path + " is not a regular file");
  const long long size =
      static_cast<long long>((static_cast<unsigned long long>(f->info.nFileSizeHigh) << 32) | f->info.nFileSizeLow);
  if (size > maxBytes) return common::Error(path + " is too large");
  std::string out;
  out.resize(static_cast<size_t>(maxBytes) + 1);
  size_t got = 0;
  // One byte more than allowed is asked for, so a file that grew after the
  // size check is still caught.
  while (got < out.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - got, 1u << 30));
    if (!::ReadFile(f->handle.get(), out.data() + got, want, &n, nullptr)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return win::LastErr("read " + path);
    }
    if (n == 0) break;
    got += n;
  }
  if (got > static_cast<size_t>(maxBytes)) return common::Error(path + " is too large");
  out.resize(got);
  return out;
}

common::Status RemoveFile(const std::string& path) {
  auto wide = win::WidePath(path, "remove " + path);
  if (!wide) return std::move(wide).error();
  const DWORD code = win::RemoveFileOrLink(*wide);
  if (code != ERROR_SUCCESS) return win::WindowsErr(code, "remove " + path);
  return common::Ok();
}

common::Status SetFolderMode(const std::string& path, unsigned mode) {
  auto wide = win::WidePath(path, "chmod " + path);
  if (!wide) return std::move(wide).error();
  win::Handle h = win::OpenExisting(*wide, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES, false);
  if (!h) return win::LastErr("chmod " + path);
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(h.get(), &bi)) return win::LastErr("chmod " + path);
  // A link in the folder's place is refused as O_NOFOLLOW refuses it.
  if (win::IsLinkTag(win::ReparseTagOf(h.get(), bi.dwFileAttributes))) return common::ErrnoErr(ELOOP, "chmod " + path);
  if ((bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return common::ErrnoErr(ENOTDIR, "chmod " + path);
  // Only an owner-only mode has a counterpart, the owner-only access list;
  // other modes leave the list the folder has.
  if (!win::IsOwnerOnlyMode(mode)) return common::Ok();
  return win::MakeOwnerOnly(h.get(), win::OwnerOnly::For::Folder, "chmod " + path);
}

}  // namespace platform
