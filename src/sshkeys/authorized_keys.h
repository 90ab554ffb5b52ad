// The first entry of an authorized_keys text, read by OpenSSH's line
// syntax: optional options, the key type, the base64 key blob and an
// optional comment.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "sshclient/public_key.h"

namespace sshkeys {

struct AuthorizedEntry {
  sshclient::PublicKey key;
  std::string options;  // as written, "" when none
  std::string comment;  // the rest of the line, trimmed
  std::string_view rest;  // the text after the entry's line
};

// Skips blank lines and "#" lines; the first other line must be an entry.
common::Result<AuthorizedEntry> FirstAuthorizedEntry(std::string_view text);

}  // namespace sshkeys
