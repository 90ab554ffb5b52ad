// One local file opened for a copy: the source of an upload, opened so that
// it is never a link nor anything but a regular file, or the temporary file
// of a download, created new under a name nobody holds. Reads and writes
// take at most one buffer; Sync flushes the data to storage before the file
// is renamed into place.
//
// Owner: the copy owns its LocalFile. Close may come from any thread while
// another is inside Read or Write: the descriptor is then released only when
// that call has returned, so a descriptor number is never closed while in
// use (a number reused by another open would send the copy's bytes into an
// unrelated file). Every call after Close fails with "file is closed".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/result.h"
#include "platform/local_fs.h"

namespace platform {

// The file at a path is not a regular file: a symbolic link (link set) or a
// folder, device, FIFO or socket.
struct NotRegularFileError {
  bool link = false;
};

class LocalFile {
 public:
  // Opens path for reading without following a final link. Anything but a
  // regular file is refused with NotRegularFileError before it is read (a
  // FIFO does not hold the open).
  static common::Result<std::unique_ptr<LocalFile>> OpenNoFollow(const std::string& path);
  // Creates path for writing; fails with the "exists" kind when anything is
  // there, a link included. mode is masked by the process's umask as any
  // new file's is (on Windows a mode without the owner's write bit marks the
  // file read-only, and the folder's access list applies).
  static common::Result<std::unique_ptr<LocalFile>> CreateNew(const std::string& path, unsigned mode);

  ~LocalFile();
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  // The details of the open file (what was opened, not what the path
  // names now).
  const FileInfo& Info() const { return info_; }
  // Permission bits of the open file (rwx for user, group and others).
  unsigned Mode() const { return mode_; }

  // Up to out.size() bytes; 0 at the end of the file.
  common::Result<std::size_t> Read(std::span<std::uint8_t> out);
  // Some of data, at least one byte; a write that takes nothing is an error.
  common::Result<std::size_t> Write(std::span<const std::uint8_t> data);
  // Flushes data and metadata to storage.
  common::Status Sync();
  // The details of the open file as they are now (a file that grows or
  // shrinks while it is read shows its new size).
  common::Result<FileInfo> Stat();
  // Sets the permission bits exactly, whatever the umask took at the
  // creation. Windows keeps only the owner's write bit, as the read-only
  // mark; the other bits are not kept.
  common::Status SetMode(unsigned mode);
  // Sets the access and modification times (milliseconds since 1970), as
  // a copy gives its file the source's before the commit.
  common::Status SetTimes(std::int64_t accessMs, std::int64_t modMs);
  // Closes once; later and concurrent calls return the first result.
  common::Status Close();

 private:
  LocalFile(int fd, std::string path, FileInfo info, unsigned mode)
      : fd_(fd), path_(std::move(path)), info_(info), mode_(mode) {}
  // Marks a call in progress; false when the file is closed.
  bool enter();
  void leave();

  std::mutex mu_;
  int fd_;
  int busy_ = 0;
  bool closed_ = false;
  common::Status closeResult_;
  const std::string path_;
  const FileInfo info_;
  const unsigned mode_;
};

}  // namespace platform
