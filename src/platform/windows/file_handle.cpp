#include "platform/windows/file_handle.h"

#include <cerrno>

#include "platform/windows/error.h"
#include "platform/windows/text.h"

namespace platform::win {

common::Result<std::wstring> WidePath(std::string_view path, std::string_view context) {
  auto wide = Widen(path);
  if (!wide) {
    std::string text(context);
    text += ": ";
    text += wide.error().Message();
    return common::Error::TypedWithCause(common::ErrnoError{EINVAL}, std::move(text), std::move(wide).error());
  }
  // An empty name would make CreateFile fail with a less telling error.
  if (wide->empty()) return common::ErrnoErr(ENOENT, context);
  return std::move(*wide);
}

std::int64_t UnixMsFromFileTime(const FILETIME& t) {
  // 11644473600 seconds lie between 1601-01-01 and 1970-01-01.
  constexpr std::int64_t kEpochDelta = 116444736000000000LL;
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) - kEpochDelta;
  // Rounded down like the Linux seconds-plus-nanoseconds sum, also before 1970.
  std::int64_t ms = ticks / 10000;
  if (ticks % 10000 < 0) --ms;
  return ms;
}

FILETIME FileTimeFromUnixMs(std::int64_t ms) {
  constexpr std::int64_t kEpochDelta = 116444736000000000LL;
  const std::uint64_t ticks = static_cast<std::uint64_t>(ms * 10000 + kEpochDelta);
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffu);
  t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return t;
}

bool SetHandleTimes(HANDLE h, std::int64_t accessMs, std::int64_t modMs) {
  const FILETIME access = FileTimeFromUnixMs(accessMs);
  const FILETIME mod = FileTimeFromUnixMs(modMs);
  return SetFileTime(h, nullptr, &access, &mod) != 0;
}

bool IsLinkTag(DWORD reparseTag) { return reparseTag != 0 && IsReparseTagNameSurrogate(reparseTag); }

DWORD ReparseTagOf(HANDLE h, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return 0;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    // Without the tag the entry is taken for a link: refusing a cloud file
    // costs less than following a link.
    return IO_REPARSE_TAG_SYMLINK;
  }
  return tag.ReparseTag;
}

FileType TypeOf(DWORD attributes, DWORD reparseTag) {
  if (IsLinkTag(reparseTag)) return FileType::Symlink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileType::Directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileType::Other;
  return FileType::Regular;
}

unsigned ModeOf(FileType type, DWORD attributes) {
  switch (type) {
    case FileType::Directory: return 0755;
    case FileType::Symlink: return 0777;
    default: return (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
  }
}

common::Result<FileInfo> InfoOfHandle(HANDLE h, std::string_view context) {
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(h, &bi)) return LastErr(context);
  FileInfo fi;
  fi.type = TypeOf(bi.dwFileAttributes, ReparseTagOf(h, bi.dwFileAttributes));
  // A handle to a console, a pipe or another device is no file on a disk.
  if (fi.type == FileType::Regular && GetFileType(h) != FILE_TYPE_DISK) fi.type = FileType::Other;
  fi.size = fi.type == FileType::Directory
                ? 0
                : static_cast<std::int64_t>((static_cast<std::uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow);
  fi.modTimeMs = UnixMsFromFileTime(bi.ftLastWriteTime);
  fi.accessTimeMs = UnixMsFromFileTime(bi.ftLastAccessTime);
  fi.device = bi.dwVolumeSerialNumber;
  fi.inode = (static_cast<std::uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  fi.mode = ModeOf(fi.type, bi.dwFileAttributes);
  return fi;
}

FileInfo InfoOfFindData(const WIN32_FIND_DATAW& d) {
  FileInfo fi;
  // dwReserved0 holds the reparse tag when the entry is a reparse point.
  const DWORD tag = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? d.dwReserved0 : 0;
  fi.type = TypeOf(d.dwFileAttributes, tag);
  fi.size = fi.type == FileType::Directory
                ? 0
                : static_cast<std::int64_t>((static_cast<std::uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
  fi.modTimeMs = UnixMsFromFileTime(d.ftLastWriteTime);
  fi.accessTimeMs = UnixMsFromFileTime(d.ftLastAccessTime);
  fi.mode = ModeOf(fi.type, d.dwFileAttributes);
  return fi;
}

Handle OpenExisting(const std::wstring& path, DWORD access, bool follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return Handle(CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
}

common::Result<RegularFile> OpenRegularNoFollow(const std::wstring& path, DWORD access, std::string_view context) {
  RegularFile f;
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder open too, so that it is refused
  // as a folder rather than as an access error.
  f.handle = OpenExisting(path, access, false);
  if (!f.handle) return LastErr(context);
  if (!GetFileInformationByHandle(f.handle.get(), &f.info)) return LastErr(context);
  const DWORD tag = ReparseTagOf(f.handle.get(), f.info.dwFileAttributes);
  if (IsLinkTag(tag)) {
    f.handle.Reset();
    f.refused = NotRegular::Link;
    return f;
  }
  if ((f.info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ||
      GetFileType(f.handle.get()) != FILE_TYPE_DISK) {
    f.handle.Reset();
    f.refused = NotRegular::Other;
    return f;
  }
  if (tag != 0) {
    // Opened as a reparse point, a cloud or deduplicated file reads as its
    // stub; its content comes through the filter that owns the tag. The
    // second open may follow whatever the name holds by now, so it counts
    // only when it reached the very file the first one saw.
    Handle through(CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!through) return LastErr(context);
    BY_HANDLE_FILE_INFORMATION again{};
    if (!GetFileInformationByHandle(through.get(), &again)) return LastErr(context);
    if (again.dwVolumeSerialNumber != f.info.dwVolumeSerialNumber || again.nFileIndexHigh != f.info.nFileIndexHigh ||
        again.nFileIndexLow != f.info.nFileIndexLow) {
      f.handle.Reset();
      f.refused = NotRegular::Link;
      return f;
    }
    f.handle = std::move(through);
    f.info = again;
  }
  return f;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string ParentOf(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  size_t cut = end;
  while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
  if (cut == 0) {
    // "C:name" lies in drive C's current folder, "name" in ours.
    if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
    return ".";
  }
  size_t keep = cut;
  while (keep > 0 && IsSeparator(path[keep - 1])) --keep;
  // The separator of a root stays: "C:\" and "\" are folders, "C:" is not.
  if (keep == 0 || (keep == 2 && path[1] == ':')) return path.substr(0, keep + 1);
  return path.substr(0, keep);
}

}  // namespace platform::win
