// The file manager's fixed errors and explain, the one place where any
// failure (of the local file system, the SFTP server or the file manager
// itself) becomes the short text the user reads. Every operation that
// reports a file-system or server failure to the UI passes it through
// explain; callers react to the typed records, never to wording.
#pragma once

#include <string>

#include "common/error.h"
#include "common/result.h"

namespace files {

// Records of the four fixed errors, found through any wrapping.
struct InvalidPathError {};
struct NameNotAllowedError {};
struct SymlinkError {};
struct ExistsError {};

common::Error errInvalidPath();     // "the path is invalid"
common::Error errNameNotAllowed();  // "the file name is not allowed"
common::Error errSymlink();         // "symbolic link"
common::Error errExists();          // "already exists"

// The longest own text explain passes on, in bytes.
inline constexpr size_t kExplainLimit = 240;

// The user text of err.
std::string explain(const common::Error& err);
// "" for success.
std::string explain(const common::Status& s);

// A plain error whose text is explain's text of err, keeping err as its cause.
common::Error explained(const common::Error& err);

// Whether err says the path does not exist, locally or on the server.
bool isNotFound(const common::Error& err);

}  // namespace files
