// A server's or user's public key as the SSH wire protocol carries it: the
// key type name and the key blob (RFC 4253 section 6.6 encoding). Host keys
// are compared by their blobs, so a key type this program cannot use still
// compares, fingerprints and prints correctly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace sshclient {

struct PublicKey {
  std::string type;                // for example "ssh-ed25519"
  std::vector<std::uint8_t> blob;  // wire encoding, starting with the type string

  bool operator==(const PublicKey& other) const { return blob == other.blob; }

  // "SHA256:" and the unpadded base64 of the SHA-256 of the blob.
  std::string Fingerprint() const;
  // "type base64" as in authorized_keys and known_hosts lines.
  std::string AuthorizedForm() const;
};

// Parses "type base64" (the key part of a known_hosts or authorized_keys
// line): the base64 must decode and the blob must name the same type.
common::Result<PublicKey> ParsePublicKey(const std::string& type, const std::string& base64);

std::string Base64Encode(const std::vector<std::uint8_t>& bytes, bool pad = true);
common::Result<std::vector<std::uint8_t>> Base64Decode(const std::string& text);

}  // namespace sshclient
