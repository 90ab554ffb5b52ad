// Where the program keeps its files and where the user's own OpenSSH files
// are. On Linux the configuration folder follows the XDG base directory
// rules: $XDG_CONFIG_HOME (or $HOME/.config) joined with "Zevrin/Connect";
// on Windows it is the roaming application data folder's "Zevrin\Connect"
// (%APPDATA%\Zevrin\Connect). Paths come back as the system writes them
// ("/" on Linux, "\" on Windows); either separator may be appended.
#pragma once

#include <string>

#include "common/result.h"

namespace platform {

// The configuration folder, created with mode 0700 (and any missing parents)
// when missing; on Windows a folder made here gets an access list for the
// user alone. Fails when neither XDG_CONFIG_HOME nor HOME names a folder
// (Linux) or the system names no application data folder (Windows).
common::Result<std::string> ConfigDir();

// A folder of the program's own for files that live only while it runs,
// which no other user may enter. Linux: $XDG_RUNTIME_DIR/zevrin-connect,
// made with mode 0700 when missing; when XDG_RUNTIME_DIR is unset,
// relative, or not a folder of the user's alone, the configuration folder's
// "run" folder. Windows: the local (not roaming) application data folder's
// "Zevrin\Connect\run", given an access list for the user alone.
common::Result<std::string> RuntimeDir();

// $HOME on Linux, the user's profile folder (%USERPROFILE%) on Windows, or
// "" when there is none.
std::string HomeDir();

// The user's OpenSSH known hosts file, HomeDir() + "/.ssh/known_hosts" (with
// "\" on Windows), or "" when there is no home folder. Whether the file
// exists is not checked.
std::string UserKnownHosts();

// A path that reads as an empty file and takes any write ("/dev/null" on
// Linux, "NUL" on Windows), for libraries that insist on reading or writing
// a file of their own.
std::string NullDevice();

}  // namespace platform
