// The local file system as the file manager sees it: looking entries up with
// and without following links, reading a folder with each entry's details,
// creating, renaming without replacing, and removing one entry, the roots a
// user picks a volume from, and which kind of failure an error is. Errors
// name the call and the path and carry the system's code as ErrnoError (a
// Windows code as its errno counterpart), which ClassifyFileError reads;
// callers never look at the wording.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/lookup.h"

namespace platform {

enum class FileType { Regular, Directory, Symlink, Other };

struct FileInfo {
  FileType type = FileType::Other;
  std::int64_t size = 0;
  // Milliseconds since 1970-01-01 00:00:00 UTC.
  std::int64_t modTimeMs = 0;
  // Last access, the same way.
  std::int64_t accessTimeMs = 0;
  // Which file-system object this is: equal ids mean the same object. Both
  // are 0 where the system does not tell (a folder listing on Windows
  // carries no file index), which identifies nothing.
  std::uint64_t device = 0, inode = 0;
  // Permission bits (rwx for user, group and others). Windows has none
  // (access lists instead): there a file reads 0444 when marked read-only
  // and 0644 otherwise, a folder 0755 and a link 0777.
  unsigned mode = 0;
};

// Follows a final symbolic link.
common::Result<FileInfo> StatPath(const std::string& path);
// Does not follow a final symbolic link. On Windows a link is any reparse
// point that names another path (a symbolic link, a junction); a cloud or
// deduplicated file is reported as the file it holds.
common::Result<FileInfo> LStatPath(const std::string& path);

struct DirEntry {
  std::string name;
  FileType type = FileType::Other;
  // The entry's own details (a link's, not its target's); absent when they
  // could not be read, in which case type comes from the folder alone.
  bool hasInfo = false;
  FileInfo info;
};
// Every entry of the folder except "." and "..", in the system's order.
common::Result<std::vector<DirEntry>> ReadDirInfo(const std::string& path);

// Creates one folder (never its parents) with mode where the system has one.
common::Status MakeDir(const std::string& path, unsigned mode);
// Sets the access and modification times (milliseconds since 1970) of the
// object at path itself, a final link not followed: a folder a copy made
// takes its source's times once its contents are in.
common::Status SetTimesNoFollow(const std::string& path, std::int64_t accessMs, std::int64_t modMs);
// Renames from to to, failing with the "exists" kind when to exists: the
// check and the rename are one step where the file system allows it.
common::Status RenameNoReplace(const std::string& from, const std::string& to);
// A plain rename, which replaces a target that exists.
common::Status RenameReplacing(const std::string& from, const std::string& to);
// A file or a link (the link itself) is removed with RemoveFile (lookup.h).
// Removes an empty folder.
common::Status RemoveDir(const std::string& path);

// The folders a user picks a volume from. Linux: the file system's root and
// the mounted volumes under the usual mount places, root first. Windows:
// the drives' roots ("C:\"), the system's drive first.
common::Result<std::vector<std::string>> VolumeRoots();

// The kinds of local failure the file manager words for the user.
enum class FileErrorKind { Other, NotFound, Permission, Exists, DiskFull };
// The kind of the first system error found in err or its causes.
FileErrorKind ClassifyFileError(const common::Error& err);

// Which rule a name created on this computer must pass: what the local file
// system can hold (Posix), or Windows' reserved names and characters too.
enum class LocalNameRule { Posix, Windows };
LocalNameRule NameRuleForLocalFiles();

}  // namespace platform
