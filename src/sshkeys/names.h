// Key file names: which names a generated key may take in the user's .ssh
// folder, and a free name to offer when the one asked for is taken.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace sshkeys {

// The name used when the user gives none.
inline constexpr std::string_view kDefaultKeyName = "zevrin_connect_ed25519";
// Longest key name, in bytes.
inline constexpr size_t kMaxKeyNameBytes = 64;

// The trimmed name (the default when empty), or why it cannot name a key
// file: a folder path, characters outside [A-Za-z0-9._-] (the first one a
// letter or digit), more than 64 bytes, a ".pub" ending, or a name Windows
// reserves for a device.
common::Result<std::string> CleanName(std::string_view name);

// The first of name_2 ... name_1000 that is free in folder (neither it nor
// its ".pub" exists), stopping where a candidate would pass 64 bytes.
common::Result<std::string> SuggestName(std::string_view folder, std::string_view name);

// The folder trimmed and cleaned lexically, without a trailing separator, or
// "" when it is blank.
std::string CleanFolder(std::string_view folder);

// Whether anything (a dangling link included) is at path, looked at without
// following a link; a lookup error other than "does not exist" is returned.
common::Result<bool> EntryExists(const std::string& path);

// folder joined with name.
std::string JoinPath(const std::string& folder, const std::string& name);

}  // namespace sshkeys
