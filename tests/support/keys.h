// Key files made by the real ssh-keygen, in the types and on-disk formats
// users bring: ed25519, RSA and ECDSA; plain or passphrase-protected;
// OpenSSH, PEM (traditional OpenSSL) and PKCS#8 containers.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

namespace support {

enum class KeyFormat { OpenSsh, Pem, Pkcs8 };

struct KeyOptions {
  // A constructor rather than an aggregate, so the common short forms,
  // {"rsa"} or {"ecdsa", "pass phrase", KeyFormat::Pem}, build cleanly; the
  // rarer fields are set by name afterwards.
  KeyOptions(std::string keyType = "ed25519", std::string pass = "", KeyFormat keyFormat = KeyFormat::OpenSsh)
      : type(std::move(keyType)), passphrase(std::move(pass)), format(keyFormat) {}

  std::string type;  // "ed25519", "rsa" or "ecdsa"
  // Empty for a plain key. ssh-keygen wants at least five characters.
  std::string passphrase;
  // ssh-keygen writes ed25519 only as OpenSSH (asked for PEM or PKCS#8 it
  // quietly writes OpenSSH), so MakeKey refuses that combination instead of
  // handing back a file that is not what the test asked for.
  KeyFormat format;
  std::string comment = "zevrin-test";
  int bits = 0;  // 0: 2048 for RSA (quicker than ssh-keygen's 3072), the default otherwise
  std::string name;  // file name in dir; empty: made from type, format and encryption
};

// Makes a key pair in dir and returns the private key's path (the public key
// is the same path plus ".pub"); an empty path, with a test failure, when
// ssh-keygen fails.
std::filesystem::path MakeKey(const std::filesystem::path& dir, const KeyOptions& options = {});

// The one-line public key ("ssh-ed25519 AAAA... comment") of a key made by
// MakeKey, from privateKeyPath + ".pub", without the trailing newline.
std::string PublicKeyLine(const std::filesystem::path& privateKeyPath);

// The SHA256 fingerprint ("SHA256:...") ssh-keygen -l gives for a key file.
std::string Fingerprint(const std::filesystem::path& keyPath);

}  // namespace support
