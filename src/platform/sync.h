// Descriptor-level file operations for files that must survive a crash:
// opening with an exact permission mode (exclusive creation for temporary
// files), writing everything, and flushing a file or a folder to storage so a
// rename that replaces a file is durable before the old copy goes away.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/fd.h"

namespace platform {

enum class OpenFor {
  ReadWriteCreate,  // read and write; created with mode when missing
  CreateNew,        // write; fails when anything exists at the path; mode set exactly
  Append,           // append; created with mode when missing
};

// Opens path as asked. Errors read "open PATH: cause" and carry ErrnoError. A
// file made by CreateNew whose mode cannot be set is removed again.
common::Result<UniqueFd> OpenSyncedFile(const std::string& path, OpenFor how, unsigned mode);

// Writes all of data, retrying short writes. Errors read "write PATH: cause".
common::Status WriteAllFd(const UniqueFd& fd, std::string_view data, const std::string& path);

// Flushes the file's data and metadata to storage. Errors read "sync PATH: cause".
common::Status FlushFd(const UniqueFd& fd, const std::string& path);

// Flushes a folder's entries (new names, renames) to storage.
common::Status FlushDir(const std::string& path);

}  // namespace platform
