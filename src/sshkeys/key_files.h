// Writing the two files of a new key pair: each created exclusively (never
// over a file, never through a link) with its exact mode, written, flushed
// and closed, and removed again on any failure, so a failed generation
// leaves no key file behind.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace sshkeys {

// Writes privateText to folder/name (mode 0600) and then publicLine plus a
// line feed to folder/name.pub (mode 0644). A file that is already there
// gives a CollisionError (with a suggestion), and a failure of the public
// key file removes the private one.
common::Status WriteKeyPair(const std::string& folder, const std::string& name, std::string_view privateText,
                            std::string_view publicLine);

}  // namespace sshkeys
