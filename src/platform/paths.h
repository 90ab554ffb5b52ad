// Where the program keeps its files and where the user's own OpenSSH files
// are. On Linux the configuration folder follows the XDG base directory
// rules: $XDG_CONFIG_HOME (or $HOME/.config) joined with "Zevrin/Connect".
#pragma once

#include <string>

#include "common/result.h"

namespace platform {

// The configuration folder, created with mode 0700 (and any missing parents)
// when missing. Fails when neither XDG_CONFIG_HOME nor HOME names a folder.
common::Result<std::string> ConfigDir();

// A folder of the program's own for files that live only while it runs,
// which no other user may enter: $XDG_RUNTIME_DIR/zevrin-connect, made with
// mode 0700 when missing. When XDG_RUNTIME_DIR is unset, relative, or not a
// folder of the user's alone, the configuration folder's "run" folder.
common::Result<std::string> RuntimeDir();

// $HOME, or "" when it is not set.
std::string HomeDir();

// $HOME/.ssh/known_hosts, or "" when HOME is unset or empty. Whether the file
// exists is not checked.
std::string UserKnownHosts();

// A path that reads as an empty file and takes any write ("/dev/null"), for
// libraries that insist on reading or writing a file of their own.
std::string NullDevice();

}  // namespace platform
