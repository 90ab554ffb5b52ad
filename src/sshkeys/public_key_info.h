// The public half of a key the user chose: finding and checking the ".pub"
// file beside a private key, reducing a public key text to one clean
// authorized_keys line, and the shell command that installs that line on a
// server.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace sshkeys {

// Longest private key path Inspect takes, in bytes.
inline constexpr size_t kMaxPrivateKeyPathBytes = 1024;
// Largest public key file Inspect reads; real ones are a few hundred bytes.
inline constexpr long long kMaxPublicKeyFileBytes = 16384;

// What Inspect found beside a private key.
struct PublicKeyInfo {
  bool Found = false;
  std::string PublicKey;    // the normalised line, "" when not found
  std::string Path;         // the .pub path when an entry of that name exists
  std::string Fingerprint;  // "SHA256:" + unpadded base64, "" when not found
  std::string Message;      // "" when found, else what the user is told
};

// A public key text reduced to one line, with its fingerprint.
struct NormalizedKey {
  std::string Line;  // "type base64" plus " comment" when there is one
  std::string Fingerprint;
};

// Reduces a text holding exactly one OpenSSH public key (blank and "#"
// lines before it allowed, options in front dropped) to one line. Errors:
// "private key", "invalid public key", "multiple public keys", and one for a
// comment holding control characters or text direction marks, which would
// act on the terminal the setup command is pasted into.
common::Result<NormalizedKey> NormalizePublicKey(std::string_view text);

// The public key file privateKeyPath + ".pub" (after trimming), checked and
// normalised. Only a bad path is an error ("the private key path is
// invalid"); a missing or unusable file is a record with Found false.
common::Result<PublicKeyInfo> Inspect(std::string_view privateKeyPath);

// The normalised line, for the clipboard.
common::Result<std::string> OneLinePublicKey(std::string_view text);

// The POSIX shell commands that append the normalised line to the server
// account's ~/.ssh/authorized_keys, creating the folder (700) and the file
// (600) when missing.
common::Result<std::string> SetupCommand(std::string_view text);

}  // namespace sshkeys
