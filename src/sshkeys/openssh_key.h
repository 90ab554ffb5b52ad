// The private key file OpenSSH itself writes for an Ed25519 key: the
// "openssh-key-v1" container in a PEM armour, either unencrypted or
// encrypted with aes256-ctr under a bcrypt-pbkdf key, the same choices
// `ssh-keygen -t ed25519` makes, so ssh, ssh-add and libssh all read it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace sshkeys {

// The comment every generated key carries, in both files.
inline constexpr std::string_view kKeyComment = "zevrin-connect";

// A byte buffer for key material: it never reallocates (so no copy is left
// behind in freed memory) and overwrites all of its storage when destroyed.
class SecretBytes {
 public:
  explicit SecretBytes(size_t capacity) { bytes_.reserve(capacity); }
  ~SecretBytes();
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  // False, leaving the buffer as it was, when n more bytes would not fit.
  [[nodiscard]] bool Append(const void* data, size_t n);
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A new Ed25519 key pair; the seed is the 32-byte private key of RFC 8032.
struct Ed25519Key {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> pub{};
  ~Ed25519Key();
};

// A key pair from the system's secure random source.
common::Result<void> GenerateEd25519(Ed25519Key& key);

// The SSH wire blob of the public key: string "ssh-ed25519", string key.
std::vector<std::uint8_t> PublicBlob(const Ed25519Key& key);

// How the private key file is protected. An empty passphrase means none.
struct Protection {
  std::string_view passphrase;
  // Number of bcrypt-pbkdf rounds; ssh-keygen's default.
  std::uint32_t rounds = 16;
};

// Room enough for the armoured file of one Ed25519 key, encrypted or not.
inline constexpr size_t kPrivateKeyFileCapacity = 1024;

// The whole armoured file text into out (which it fills from empty). With a
// passphrase the error reads "could not encrypt the private key", without
// one "could not encode the private key".
common::Status EncodePrivateKeyFile(const Ed25519Key& key, const Protection& protection, SecretBytes& out);

}  // namespace sshkeys
