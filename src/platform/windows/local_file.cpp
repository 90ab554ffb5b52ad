#include "platform/local_file.h"

#include <windows.h>

#include <algorithm>

#include "platform/windows/error.h"
#include "platform/windows/file_handle.h"

namespace platform {
namespace {

common::Error notRegular(const std::string& path, bool link) {
  return common::Error::Typed(NotRegularFileError{link},
                              "open " + path + (link ? ": is a symbolic link" : ": not a regular file"));
}

HANDLE handleOf(int fd) { return win::HandleFromFd(fd); }

}  // namespace

common::Result<std::unique_ptr<LocalFile>> LocalFile::OpenNoFollow(const std::string& path) {
  auto wide = win::WidePath(path, "open " + path);
  if (!wide) return std::move(wide).error();
  // A link (symbolic link, junction) is opened as itself and refused; so are
  // a folder and a device, before anything is read.
  auto f = win::OpenRegularNoFollow(*wide, GENERIC_READ, "open " + path);
  if (!f) return std::move(f).error();
  if (f->refused != win::NotRegular::None) return notRegular(path, f->refused == win::NotRegular::Link);
  auto info = win::InfoOfHandle(f->handle.get(), "stat " + path);
  if (!info) return std::move(info).error();
  const unsigned mode = info->mode;
  return std::unique_ptr<LocalFile>(new LocalFile(win::FdFromHandle(f->handle.Release()), path, *info, mode));
}

common::Result<std::unique_ptr<LocalFile>> LocalFile::CreateNew(const std::string& path, unsigned mode) {
  auto wide = win::WidePath(path, "create " + path);
  if (!wide) return std::move(wide).error();
  // Of the mode only the owner's write bit has a counterpart, the read-only
  // mark; the new file takes the access list its folder hands down. The
  // handle made here writes whatever the mark says.
  const DWORD attributes = (mode & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  win::Handle h(CreateFileW(wide->c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, win::kShareAll, nullptr, CREATE_NEW,
                            attributes, nullptr));
  if (!h) return win::LastErr("create " + path);
  auto info = win::InfoOfHandle(h.get(), "stat " + path);
  if (!info) {
    h.Reset();
    DeleteFileW(wide->c_str());
    return std::move(info).error();
  }
  const unsigned m = info->mode;
  return std::unique_ptr<LocalFile>(new LocalFile(win::FdFromHandle(h.Release()), path, *info, m));
}

LocalFile::~LocalFile() { (void)Close(); }

bool LocalFile::enter() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return false;
  ++busy_;
  return true;
}

void LocalFile::leave() {
  std::lock_guard<std::mutex> g(mu_);
  if (--busy_ == 0 && closed_ && fd_ >= 0) {
    // Close came while this call was inside the system; a handle value is
    // reused as readily as a descriptor number.
    CloseHandle(handleOf(fd_));
    fd_ = -1;
  }
}

common::Result<std::size_t> LocalFile::Read(std::span<std::uint8_t> out) {
  if (!enter()) return common::Error("read " + path_ + ": file is closed");
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
  DWORD n = 0;
  const BOOL ok = ::ReadFile(handleOf(fd_), out.data(), want, &n, nullptr);
  const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
  leave();
  if (!ok) {
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return std::size_t{0};
    return win::WindowsErr(code, "read " + path_);
  }
  return static_cast<std::size_t>(n);
}

common::Result<std::size_t> LocalFile::Write(std::span<const std::uint8_t> data) {
  if (!enter()) return common::Error("write " + path_ + ": file is closed");
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
  DWORD n = 0;
  const BOOL ok = ::WriteFile(handleOf(fd_), data.data(), want, &n, nullptr);
  const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
  leave();
  if (!ok) return win::WindowsErr(code, "write " + path_);
  if (n == 0 && !data.empty()) return common::Error("write " + path_ + ": short write");
  return static_cast<std::size_t>(n);
}

common::Status LocalFile::Sync() {
  if (!enter()) return common::Error("sync " + path_ + ": file is closed");
  const BOOL ok = FlushFileBuffers(handleOf(fd_));
  const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
  leave();
  if (!ok) return win::WindowsErr(code, "sync " + path_);
  return common::Ok();
}

common::Result<FileInfo> LocalFile::Stat() {
  if (!enter()) return common::Error("stat " + path_ + ": file is closed");
  auto info = win::InfoOfHandle(handleOf(fd_), "stat " + path_);
  leave();
  return info;
}

common::Status LocalFile::SetMode(unsigned mode) {
  // Windows keeps no permission bits; the owner's write bit maps to the
  // read-only mark, the rest has no counterpart and is not kept.
  if (!enter()) return common::Error("chmod " + path_ + ": file is closed");
  FILE_BASIC_INFO basic{};
  BOOL ok = GetFileInformationByHandleEx(handleOf(fd_), FileBasicInfo, &basic, sizeof basic);
  if (ok) {
    DWORD attributes = basic.FileAttributes;
    attributes = (mode & 0200) == 0 ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~FILE_ATTRIBUTE_READONLY);
    // Zero times mean "leave unchanged"; FILE_ATTRIBUTE_NORMAL stands for
    // none, which zero would not.
    FILE_BASIC_INFO change{};
    change.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    ok = attributes == basic.FileAttributes ||
         SetFileInformationByHandle(handleOf(fd_), FileBasicInfo, &change, sizeof change);
  }
  const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
  leave();
  if (!ok) return win::WindowsErr(code, "chmod " + path_);
  return common::Ok();
}

common::Status LocalFile::SetTimes(std::int64_t accessMs, std::int64_t modMs) {
  if (!enter()) return common::Error("set times of " + path_ + ": file is closed");
  const bool ok = win::SetHandleTimes(handleOf(fd_), accessMs, modMs);
  const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
  leave();
  if (!ok) return win::WindowsErr(code, "set times of " + path_);
  return common::Ok();
}

common::Status LocalFile::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return closeResult_;
  closed_ = true;
  if (busy_ == 0 && fd_ >= 0) {
    if (!CloseHandle(handleOf(fd_))) closeResult_ = win::LastErr("close " + path_);
    fd_ = -1;
  }
  return closeResult_;
}

}  // namespace platform
