#include "sshclient/private_key.h"

#include <openssl/crypto.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/fs_path.h"
#include "sshclient/errors.h"
#include "sshclient/public_key.h"

namespace sshclient {
namespace {

common::Error keyInvalid(std::string cause) {
  return MakeAuthError(authkind::KeyInvalid, common::Error(std::move(cause)));
}

// Reads one SSH wire string (uint32 length, bytes) at off.
bool readWireString(const std::vector<std::uint8_t>& b, std::size_t& off, std::string& out) {
  if (off + 4 > b.size()) return false;
  std::uint32_t n = (std::uint32_t(b[off]) << 24) | (std::uint32_t(b[off + 1]) << 16) |
                    (std::uint32_t(b[off + 2]) << 8) | std::uint32_t(b[off + 3]);
  off += 4;
  if (n > b.size() - off) return false;
  out.assign(reinterpret_cast<const char*>(b.data() + off), n);
  off += n;
  return true;
}

constexpr std::string_view kOpenSSHBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";

// What an "openssh-key-v1" container says about itself: its cipher and, for an
// unencrypted one, the key type its private section names; each "" when the
// container cannot be read that far.
struct OpenSSHContainer {
  std::string cipher;
  std::string privateType;
};

// Reads the container framed as libssh frames it (whatever follows the BEGIN
// line's dashes up to the first space is skipped, and every space is dropped
// from the body), so that both see the same bytes.
OpenSSHContainer readOpenSSHContainer(std::string_view text) {
  constexpr std::string_view end = "-----END OPENSSH PRIVATE KEY-----";
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  auto b = text.find(kOpenSSHBegin);
  if (b == std::string_view::npos) return {};
  b += kOpenSSHBegin.size();
  while (b < text.size() && !isSpace(text[b])) ++b;
  auto e = text.find(end, b);
  if (e == std::string_view::npos) return {};
  std::string body;
  for (char c : text.substr(b, e - b)) {
    if (!isSpace(c)) body += c;
  }
  auto decoded = Base64Decode(body);
  OPENSSL_cleanse(body.data(), body.size());
  if (!decoded) return {};
  std::vector<std::uint8_t>& bytes = *decoded;
  struct Wipe {
    std::vector<std::uint8_t>& b;
    ~Wipe() { OPENSSL_cleanse(b.data(), b.size()); }
  } wipe{bytes};
  constexpr std::string_view magic("openssh-key-v1\0", 15);
  if (bytes.size() < magic.size() ||
      std::string_view(reinterpret_cast<const char*>(bytes.data()), magic.size()) != magic) {
    return {};
  }
  OpenSSHContainer out;
  std::size_t off = magic.size();
  if (!readWireString(bytes, off, out.cipher)) return {};
  // kdf name, kdf options, the number of keys, the public key, and then the
  // private section: two check integers and the key type.
  std::string skipped;
  if (!readWireString(bytes, off, skipped) || !readWireString(bytes, off, skipped) || off + 4 > bytes.size()) {
    return out;
  }
  off += 4;
  if (!readWireString(bytes, off, skipped) || off + 4 > bytes.size()) return out;
  std::size_t sectionEnd = off + 4 + ((std::uint32_t(bytes[off]) << 24) | (std::uint32_t(bytes[off + 1]) << 16) |
                                      (std::uint32_t(bytes[off + 2]) << 8) | std::uint32_t(bytes[off + 3]));
  off += 4 + 8;
  if (out.cipher != "none" || sectionEnd > bytes.size() || off > sectionEnd) return out;
  std::string type;
  if (readWireString(bytes, off, type) && off <= sectionEnd) out.privateType = std::move(type);
  return out;
}

}  // namespace

bool LooksEncrypted(std::string_view text) {
  if (text.find(kOpenSSHBegin) != std::string_view::npos) {
    std::string cipher = readOpenSSHContainer(text).cipher;
    return !cipher.empty() && cipher != "none";
  }
  return text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos ||
         text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos;
}

common::Result<KeyPtr> SignerFromFile(const std::string& path, const std::string& passphrase) {
  if (path.empty()) return keyInvalid("private key path is required");
  std::error_code ec;
  auto size = std::filesystem::file_size(common::PathFromUtf8(path), ec);
  if (ec) return keyInvalid("cannot read private key " + path);
  if (size > static_cast<std::uintmax_t>(kMaxPrivateKeyBytes)) return keyInvalid("private key file is too large");
  std::string text;
  {
    std::ifstream in(common::PathFromUtf8(path), std::ios::binary);
    if (!in) return keyInvalid("cannot read private key " + path);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return keyInvalid("cannot read private key " + path);
  }
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{text};

  // Never let libssh parse an encrypted key without a passphrase: OpenSSL's
  // PEM reader would then ask on the terminal. An empty passphrase is passed
  // for plain keys so no prompt can ever happen.
  bool encrypted = LooksEncrypted(text);
  if (encrypted && passphrase.empty()) return MakeAuthError(authkind::PassphraseRequired);
  // libssh 0.10 leaks the type name of an unencrypted OpenSSH key whose
  // private section names a type it does not know. It reads the container
  // from the first BEGIN line of the text up to its first NUL, wherever that
  // line stands; such a file, and any container this reader cannot follow as
  // far as it needs, never reaches it.
  std::string_view seen(text.c_str());
  if (seen.find(kOpenSSHBegin) != std::string_view::npos) {
    OpenSSHContainer container = readOpenSSHContainer(seen);
    bool unknownType = container.cipher == "none" &&
                       ssh_key_type_from_name(container.privateType.c_str()) == SSH_KEYTYPE_UNKNOWN;
    if (container.cipher.empty() || unknownType) return keyInvalid("could not parse the private key");
  }
  ssh_key raw = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase.c_str(), nullptr, nullptr, &raw);
  KeyPtr key(raw);
  if (rc != SSH_OK || !key) {
    if (encrypted) return keyInvalid("could not decrypt the private key");
    return keyInvalid("could not parse the private key");
  }
  if (!ssh_key_is_private(key.get())) return keyInvalid("could not use the private key");
  return key;
}

std::optional<std::vector<std::uint8_t>> PublicHalfOfKeyFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // libssh reads an OpenSSH container's public half without decrypting it
  // and tries a PEM key with an empty passphrase only, so nothing prompts.
  for (const std::string& candidate : {path, path + ".pub"}) {
    ssh_key raw = nullptr;
    if (ssh_pki_import_pubkey_file(candidate.c_str(), &raw) != SSH_OK || raw == nullptr) continue;
    KeyPtr key(raw);
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK || b64 == nullptr) continue;
    auto blob = Base64Decode(b64);
    ssh_string_free_char(b64);
    if (blob) return std::move(*blob);
  }
  return std::nullopt;
}

}  // namespace sshclient
