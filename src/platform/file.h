// Whole-file services for the modules that keep files of their own (the
// profile file, the program's known-hosts file): folder creation, whole-file
// reads, and replacing a file so that a crash or a failed step never leaves a
// torn file where the old one was.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace platform {

// Creates path and every missing parent with mode (owner-only folders use
// 0700); folders that exist are left as they are. The error names the folder
// that could not be made, with the system's reason.
common::Status MakeDirs(const std::string& path, unsigned mode);

// The whole content of a file. The error carries common::ErrnoError.
common::Result<std::string> ReadFile(const std::string& path);

// True when err says that a file or folder does not exist.
bool IsNotExist(const common::Error& err);

// Replaces the file at path with data, mode 0600:
//  1. a new temporary file tempPrefix + random + tempSuffix is created
//     exclusively in path's folder (never following a link), written, flushed
//     to the disk and closed;
//  2. path + ".bak" is removed, and an existing path gets ".bak" as a second
//     name (a hard link; a rename where the file system has no links), so a
//     file stays under path throughout;
//  3. the temporary file is renamed over path; when a rename moved the old
//     file away and this fails, the ".bak" copy is renamed back;
//  4. the folder is flushed so that the rename itself survives a power loss,
//     the ".bak" copy is removed and path's mode is set to 0600.
// On every failure the temporary file is removed and the previous file stays
// (or is put back) in place.
common::Status ReplaceFileAtomic(const std::string& path, std::string_view data, std::string_view tempPrefix,
                                 std::string_view tempSuffix);

}  // namespace platform
