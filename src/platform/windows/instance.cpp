#include "platform/instance.h"

#include <windows.h>

#include <cerrno>

#include "platform/windows/error.h"
#include "platform/windows/text.h"

namespace platform {
namespace {

// A note is one short line; anything longer was not written by this program.
constexpr DWORD kMaxNote = 4096;

// Windows' locks are mandatory: a locked byte cannot be read through another
// handle. The lock therefore sits on one byte far past any note, where no
// one reads, and a later start can still read the note at the front. Locking
// past the end of a file is allowed and does not grow it.
constexpr ULONGLONG kLockOffset = 1ULL << 62;

HANDLE asHandle(const UniqueFd& fd) { return reinterpret_cast<HANDLE>(static_cast<INT_PTR>(fd.fd())); }

OVERLAPPED at(ULONGLONG offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}

std::string readNote(HANDLE h) {
  std::string text(kMaxNote, '\0');
  OVERLAPPED ov = at(0);
  DWORD n = 0;
  if (!ReadFile(h, text.data(), kMaxNote, &n, &ov) || n == 0) return "";
  text.resize(n);
  // Only a whole line counts: the holder may be rewriting it just now.
  size_t end = text.find('\n');
  if (end == std::string::npos) return "";
  return text.substr(0, end);
}

}  // namespace

common::Result<InstanceLock> InstanceLock::Take(const std::string& path) {
  auto wide = win::Widen(path);
  if (!wide) return common::Wrap(std::move(wide).error(), "open \"" + path + "\"");
  // Others may open the file too (a later start reads the note through its
  // own handle). FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of
  // what it names, and such a file is refused below. No security attributes:
  // the handle is not inherited, so a program the holder starts never keeps
  // the lock alive. The folder's access list keeps other users out.
  HANDLE h = CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::LastErr("open \"" + path + "\"");
  InstanceLock lock;
  lock.fd_ = UniqueFd(static_cast<int>(reinterpret_cast<INT_PTR>(h)));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return win::LastErr("open \"" + path + "\"");
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return common::Error::Typed(common::ErrnoError{ELOOP}, "open \"" + path + "\": the file is a link");
  }
  OVERLAPPED ov = at(kLockOffset);
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    DWORD err = GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) return win::WindowsErr(err, "lock \"" + path + "\"");
    lock.holderNote_ = readNote(h);
    lock.fd_ = UniqueFd();
    return lock;
  }
  lock.held_ = true;
  // A note left by a program that was killed names nothing any more.
  if (auto s = lock.SetNote(""); !s) return common::Wrap(std::move(s).error(), "\"" + path + "\"");
  return lock;
}

common::Status InstanceLock::SetNote(std::string_view note) {
  if (!held_) return common::Error("the instance lock is not held");
  HANDLE h = asHandle(fd_);
  FILE_END_OF_FILE_INFO end{};
  if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) return win::LastErr("clear the note");
  if (note.empty()) return common::Ok();
  std::string line = std::string(note.substr(0, kMaxNote - 1)) + "\n";
  DWORD done = 0;
  while (done < line.size()) {
    OVERLAPPED ov = at(done);
    DWORD n = 0;
    if (!WriteFile(h, line.data() + done, static_cast<DWORD>(line.size() - done), &n, &ov) || n == 0) {
      return win::LastErr("write the note");
    }
    done += n;
  }
  return common::Ok();
}

}  // namespace platform
