// Looking at a path without following a link at its end, for code that must
// not be led elsewhere by a link a user or an attacker put in its way (key
// files in the user's .ssh folder, the public key beside a private key):
// what kind of entry is there, a bounded read of a regular file, removal,
// and the owner-only mode of a folder the program made.
#pragma once

#include <string>

#include "common/result.h"

namespace platform {

enum class EntryKind { File, Folder, Link, Other };

struct EntryInfo {
  EntryKind kind = EntryKind::Other;
  long long size = 0;  // bytes; meaningful for files
};

// The entry at path itself (a link is reported as a link, never followed).
// Errors read "lstat PATH: cause" and carry ErrnoError, so IsNotExist works;
// a path with a NUL byte is refused as invalid rather than cut short.
common::Result<EntryInfo> LookupNoFollow(const std::string& path);

// The content of a regular file of at most maxBytes, opened without
// following a link; a link, a non-regular file or a larger file fails.
common::Result<std::string> ReadRegularFile(const std::string& path, long long maxBytes);

// Removes a file (not a folder). Errors carry ErrnoError.
common::Status RemoveFile(const std::string& path);

// Sets the permission bits of a folder, refusing a link in its place.
common::Status SetFolderMode(const std::string& path, unsigned mode);

}  // namespace platform
