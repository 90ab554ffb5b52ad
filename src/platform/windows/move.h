// Renaming over an existing file on Windows, where a POSIX rename's plain
// step meets two obstacles: a reader holding the target open without
// FILE_SHARE_DELETE (another program, an antivirus scanner or the search
// indexer, usually for a moment) and a target marked read-only.
#pragma once

#include <windows.h>

#include <string>

namespace platform::win {

// Renames from over to. The POSIX rename where the volume has one (readers
// sharing deletion keep the old file), else MoveFileExW(from, to,
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH), and when a reader
// sharing deletion holds to, to is first renamed aside. Retried for about
// two seconds while a reader that does not share deletion holds the target,
// and with the target's read-only mark taken off (POSIX renames over a file
// whatever its mode). A change of letter case only goes through a name in
// between. ERROR_SUCCESS or the last error; on failure the target is as it
// was.
DWORD MoveReplacing(const std::wstring& from, const std::wstring& to);

// Removes a file or a link. A read-only file is removed as on POSIX, and a
// link to a folder, which DeleteFileW refuses, with RemoveDirectoryW.
// ERROR_SUCCESS or the error.
DWORD RemoveFileOrLink(const std::wstring& path);

}  // namespace platform::win
