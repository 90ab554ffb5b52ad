#include "sshkeys/openssh_key.h"

#include <botan/exceptn.h>
#include <botan/pwdhash.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "platform/random.h"

namespace sshkeys {
namespace {

constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kCipher = "aes256-ctr";
constexpr std::string_view kKdf = "bcrypt";
constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----\n";
// ssh-keygen wraps the base64 body at 70 columns.
constexpr size_t kLineWidth = 70;
constexpr size_t kSaltBytes = 16;
constexpr size_t kAesKeyBytes = 32;
constexpr size_t kAesBlockBytes = 16;
// The unencrypted private section is padded to 8 bytes, the block size
// OpenSSH assumes for the "none" cipher.
constexpr size_t kPlainBlockBytes = 8;
// Generous upper bounds of the sizes below; a buffer never grows past them.
constexpr size_t kSectionCapacity = 256;
constexpr size_t kContainerCapacity = 512;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

bool putU32(SecretBytes& b, std::uint32_t v) {
  const std::uint8_t be[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                              static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return b.Append(be, sizeof be);
}

bool putString(SecretBytes& b, const void* data, size_t n) {
  return putU32(b, static_cast<std::uint32_t>(n)) && b.Append(data, n);
}
bool putString(SecretBytes& b, std::string_view s) { return putString(b, s.data(), s.size()); }

void appendU32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.insert(b.end(), {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                     static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

// The private section before encryption: the check integers twice (a wrong
// passphrase shows as a mismatch), the key, the comment, and the padding
// bytes 1, 2, 3... up to a whole number of cipher blocks.
bool buildSection(const Ed25519Key& key, size_t block, SecretBytes& out) {
  std::uint8_t check[4];
  if (!platform::RandomBytes(check)) return false;
  bool ok = out.Append(check, 4) && out.Append(check, 4) && putString(out, kKeyType) &&
            putString(out, key.pub.data(), key.pub.size()) && putU32(out, 64) &&
            out.Append(key.seed.data(), key.seed.size()) && out.Append(key.pub.data(), key.pub.size()) &&
            putString(out, kKeyComment);
  OPENSSL_cleanse(check, sizeof check);
  for (std::uint8_t pad = 1; ok && out.size() % block != 0; ++pad) ok = out.Append(&pad, 1);
  return ok;
}

// Encrypts section in place with AES-256-CTR under key and iv.
bool encryptInPlace(SecretBytes& section, const std::uint8_t* key, const std::uint8_t* iv) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key, iv) != 1) return false;
  int n = 0;
  if (EVP_EncryptUpdate(ctx.get(), section.data(), &n, section.data(), static_cast<int>(section.size())) != 1) {
    return false;
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), section.data() + n, &tail) != 1) return false;
  return static_cast<size_t>(n + tail) == section.size();
}

// bcrypt-pbkdf as OpenBSD defines it, from Botan; the output is the AES key
// followed by the counter block.
bool deriveKeyAndIv(std::string_view passphrase, const std::uint8_t* salt, std::uint32_t rounds,
                    std::uint8_t* out, size_t outLen) {
  try {
    auto family = Botan::PasswordHashFamily::create("Bcrypt-PBKDF");
    if (!family) return false;
    auto kdf = family->from_iterations(rounds);
    kdf->derive_key(out, outLen, passphrase.data(), passphrase.size(), salt, kSaltBytes);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The PEM armour: base64 from OpenSSL straight into the wiped buffer, so
// that no intermediate copy of an unencrypted key outlives the call.
bool armour(const SecretBytes& container, SecretBytes& out) {
  if (container.size() > kContainerCapacity || !out.Append(kBegin.data(), kBegin.size())) return false;
  // 70 characters are not a whole number of 4-character groups, so the body
  // is encoded as one text and then cut into lines.
  std::uint8_t encoded[4 * ((kContainerCapacity + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, container.data(), static_cast<int>(container.size()));
  bool ok = n > 0;
  for (size_t off = 0; ok && off < static_cast<size_t>(n); off += kLineWidth) {
    size_t len = std::min(kLineWidth, static_cast<size_t>(n) - off);
    ok = out.Append(encoded + off, len) && out.Append("\n", 1);
  }
  OPENSSL_cleanse(encoded, sizeof encoded);
  return ok && out.Append(kEnd.data(), kEnd.size());
}

}  // namespace

SecretBytes::~SecretBytes() {
  bytes_.resize(bytes_.capacity());
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

bool SecretBytes::Append(const void* data, size_t n) {
  if (n > bytes_.capacity() - bytes_.size()) return false;
  const auto* p = static_cast<const std::uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + n);
  return true;
}

Ed25519Key::~Ed25519Key() { OPENSSL_cleanse(seed.data(), seed.size()); }

common::Result<void> GenerateEd25519(Ed25519Key& key) {
  if (auto s = platform::RandomBytes(key.seed); !s) return s;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), key.seed.size()));
  if (!pkey) return common::Error("Ed25519 key from seed");
  size_t len = key.pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.pub.data(), &len) != 1 || len != key.pub.size()) {
    return common::Error("Ed25519 public key");
  }
  return common::Ok();
}

std::vector<std::uint8_t> PublicBlob(const Ed25519Key& key) {
  std::vector<std::uint8_t> blob;
  appendU32(blob, static_cast<std::uint32_t>(kKeyType.size()));
  blob.insert(blob.end(), kKeyType.begin(), kKeyType.end());
  appendU32(blob, static_cast<std::uint32_t>(key.pub.size()));
  blob.insert(blob.end(), key.pub.begin(), key.pub.end());
  return blob;
}

common::Status EncodePrivateKeyFile(const Ed25519Key& key, const Protection& protection, SecretBytes& out) {
  const bool encrypted = !protection.passphrase.empty();
  const common::Error failed(encrypted ? "could not encrypt the private key" : "could not encode the private key");

  SecretBytes section(kSectionCapacity);
  if (!buildSection(key, encrypted ? kAesBlockBytes : kPlainBlockBytes, section)) return failed;

  SecretBytes kdfOptions(64);
  if (encrypted) {
    std::uint8_t salt[kSaltBytes];
    std::uint8_t derived[kAesKeyBytes + kAesBlockBytes];
    bool ok = static_cast<bool>(platform::RandomBytes(salt)) &&
              deriveKeyAndIv(protection.passphrase, salt, protection.rounds, derived, sizeof derived) &&
              encryptInPlace(section, derived, derived + kAesKeyBytes) && putString(kdfOptions, salt, sizeof salt) &&
              putU32(kdfOptions, protection.rounds);
    OPENSSL_cleanse(derived, sizeof derived);
    if (!ok) return failed;
  }

  const std::vector<std::uint8_t> blob = PublicBlob(key);
  SecretBytes container(kContainerCapacity);
  bool ok = container.Append(kMagic.data(), kMagic.size()) && putString(container, encrypted ? kCipher : "none") &&
            putString(container, encrypted ? kKdf : "none") &&
            putString(container, kdfOptions.data(), kdfOptions.size()) && putU32(container, 1) &&
            putString(container, blob.data(), blob.size()) && putString(container, section.data(), section.size());
  if (!ok || !armour(container, out) || out.size() == 0) return common::Error("could not encode the private key");
  return common::Ok();
}

}  // namespace sshkeys
