// The names the user gave hosts in an OpenSSH client configuration: every
// concrete alias of a "Host" line, in the order of the files, with the files
// named by "Include" read where they are included. This is a line scanner,
// not a reader of the configuration: it never decides what an alias means,
// which is left to OpenSSH itself (ssh_config_resolve.h). Pure functions.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace profiles {

// OpenSSH stops following Include this deep (READCONF_MAX_DEPTH in its
// readconf.c); a deeper chain is almost certainly a file including itself.
inline constexpr int kMaxIncludeDepth = 16;

// The aliases of the configuration file at path, each once, in the order
// they first appear. Patterns (anything with "*", "?" or a leading "!") are
// left out, as are names starting with "-", which the ssh program would take
// for an option. An Include pattern may use "*", "?" and "~/"; a relative
// one is taken relative to sshDir (the user's ~/.ssh), as OpenSSH does for
// the user's own file. Included files that do not exist are skipped as
// OpenSSH skips them; the file at path itself must be readable.
common::Result<std::vector<std::string>> ConfigHostAliases(const std::string& path, const std::string& sshDir,
                                                           const std::string& homeDir);

// The words of one configuration line after its keyword, split at blanks
// with double or single quotes grouping, as OpenSSH splits them.
std::vector<std::string> ConfigWords(std::string_view text);

}  // namespace profiles
