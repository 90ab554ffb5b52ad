// The copy of one file in either direction. A copy never writes into its
// destination: it streams into a new ".zevrin-*.partial" file beside it,
// flushes it to storage, and only then renames it onto the destination
// name. A new file takes the source's permission bits (the umask of its
// side narrows them at the creation), a replaced one keeps its own; a server
// that refuses to set them costs a log line, not the copy. A source is read
// to its end of file, however far it grew meanwhile (a live log file); only
// one that shrank fails. A failed or cancelled copy removes its temporary
// file and leaves the destination as it was; an existing destination is
// replaced only when the caller says the user chose so, and in one step
// where the side allows it (a local rename; the server's posix-rename),
// otherwise by moving the old file aside first (remote_commit.cpp).
//
// A copy gives its file the source's access and modification times before
// the commit; a side that refuses them costs a log line, not the copy.
//
// At most kCopySlots copies run at once in the whole file manager, of which
// kLargeCopySlots of large files. Each copy registers its two open files
// with its transfer, so that Cancel breaks a read or write blocked on the
// server; the commit, once begun, is not cancelled.
//
// Round trips of a new file's upload: the destination's LSTAT goes out with
// the OPEN of the temporary file; the WRITEs, FSETSTATs, fsync and CLOSE go
// out back to back; then a plain RENAME, which version 3 refuses onto an
// existing name, so the destination is looked at again only when it fails.
// The folder is made or looked at once per transfer (folder_book.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/cancel.h"
#include "common/result.h"
#include "files/transfer/folder_book.h"
#include "platform/local_file.h"
#include "sftp/client.h"

namespace files::transfer {

class Job;
class Queue;

enum class Replace { Refused, Allowed };

// One buffer of this size serves a whole copy.
inline constexpr std::size_t kCopyBuffer = 256 * 1024;
// Names tried for a temporary file before giving up.
inline constexpr int kTempAttempts = 5;
// The text of a source that ended before the bytes already copied: what
// arrived would mix two versions of the file.
inline constexpr const char* kSourceShrank = "the file shrank during the copy";

// Whether a file is at the destination (no link followed): a link is
// errSymlink, a folder "destination is a folder".
using AtDestination = common::Result<bool>;

// size is the source's size as the walk saw it, which the transfer's total
// counts (0 also when the server sent none), mode its permission bits (0:
// unknown), times its times (none: the server sent none).
//
// With probe given (and replace Refused), the upload looks at the
// destination itself, with the OPEN of its temporary file: when anything is
// there, or the look fails, *probe says so and the upload returns success
// without copying (the temporary file gone), so that the caller asks about
// the conflict and calls again. *probe is false when it went on.
common::Status copyUpload(Queue& q, Job& t, sftp::Client& client, FolderBook& book, const std::string& source,
                          const std::string& destination, Replace replace, std::int64_t size,
                          std::optional<AtDestination>* probe);
common::Status copyDownload(Queue& q, Job& t, sftp::Client& client, FolderBook& book, const std::string& source,
                            const std::string& destination, Replace replace, std::int64_t size, unsigned mode,
                            std::optional<Times> times);

// What an LSTAT of a destination says of it as an AtDestination.
AtDestination atDestination(common::Result<sftp::Attrs> attrs);

// ".zevrin-" + 16 hexadecimal digits + ".partial".
common::Result<std::string> tempName();

// Moves the finished temporary file onto destination (the steps above); on
// every failure the temporary file is gone and the destination unchanged.
// The remote commit runs on bounded tokens of its own (remote_commit.cpp).
common::Status commitLocal(const std::string& temporary, const std::string& destination, Replace replace);
common::Status commitRemote(sftp::Client& client, const std::string& temporary, const std::string& destination,
                            Replace replace);

// Opens a local source for reading without following a link: a link is
// errSymlink, anything else that is not a regular file "not a regular file".
common::Result<std::unique_ptr<platform::LocalFile>> openNoFollow(const std::string& path);

}  // namespace files::transfer
