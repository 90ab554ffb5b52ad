#include "sshclient/public_key.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "common/text.h"

namespace sshclient {
namespace {

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Reads one SSH "string" (a 32-bit big-endian length and that many bytes) at
// pos, moving pos past it; false when the blob ends too early.
bool readString(const std::vector<std::uint8_t>& blob, size_t& pos, std::string_view& out) {
  if (blob.size() - pos < 4) return false;
  std::uint32_t n = (std::uint32_t{blob[pos]} << 24) | (std::uint32_t{blob[pos + 1]} << 16) |
                    (std::uint32_t{blob[pos + 2]} << 8) | std::uint32_t{blob[pos + 3]};
  pos += 4;
  if (blob.size() - pos < n) return false;
  out = std::string_view(reinterpret_cast<const char*>(blob.data() + pos), n);
  pos += n;
  return true;
}

// For the key types whose layout is fixed, the blob must hold exactly the
// fields of that type; other types (security keys, certificates, whatever a
// newer OpenSSH writes) are kept as opaque blobs and compared as bytes.
common::Status checkLayout(const std::string& type, const std::vector<std::uint8_t>& blob, size_t pos) {
  size_t fields = 0;
  if (type == "ssh-ed25519") {
    std::string_view key;
    if (!readString(blob, pos, key) || key.size() != 32) return common::Error("ssh-ed25519 key data is invalid");
    fields = 0;
  } else if (type == "ssh-rsa") {
    fields = 2;  // e, n
  } else if (type == "ssh-dss") {
    fields = 4;  // p, q, g, y
  } else if (type.rfind("ecdsa-sha2-", 0) == 0) {
    std::string_view curve;
    if (!readString(blob, pos, curve) || curve != std::string_view(type).substr(11)) {
      return common::Error(type + " key data names another curve");
    }
    fields = 1;  // the public point
  } else {
    return common::Ok();
  }
  for (size_t i = 0; i < fields; ++i) {
    std::string_view field;
    if (!readString(blob, pos, field)) return common::Error(type + " key data is truncated");
  }
  if (pos != blob.size()) return common::Error(type + " key data has trailing bytes");
  return common::Ok();
}

}  // namespace

std::string PublicKey::Fingerprint() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(blob.data(), blob.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    // SHA-256 from the default provider does not fail on a memory buffer;
    // an empty fingerprint never equals a real one, so approval stays safe.
    return "";
  }
  return "SHA256:" + Base64Encode(std::vector<std::uint8_t>(digest, digest + len), false);
}

std::string PublicKey::AuthorizedForm() const { return type + " " + Base64Encode(blob); }

common::Result<PublicKey> ParsePublicKey(const std::string& type, const std::string& base64) {
  if (type.empty()) return common::Error("key type is empty");
  auto decoded = Base64Decode(base64);
  if (!decoded) return common::Wrap(std::move(decoded).error(), "decode key");
  PublicKey key{type, std::move(*decoded)};
  size_t pos = 0;
  std::string_view named;
  if (!readString(key.blob, pos, named)) return common::Error("key data is too short");
  if (named != type) {
    return common::Error("key data is of type " + common::Quote(named) + ", not " + common::Quote(type));
  }
  if (auto s = checkLayout(type, key.blob, pos); !s) return std::move(s).error();
  return key;
}

std::string Base64Encode(const std::vector<std::uint8_t>& bytes, bool pad) {
  std::string out;
  // EVP_EncodeBlock takes an int length; encode in whole 3-byte groups so
  // every chunk but the last carries no padding.
  constexpr size_t chunk = 3 * 1024 * 1024;
  for (size_t off = 0; off < bytes.size(); off += chunk) {
    size_t n = std::min(chunk, bytes.size() - off);
    std::string part(4 * ((n + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(part.data()), bytes.data() + off, static_cast<int>(n));
    part.resize(static_cast<size_t>(written));
    out += part;
  }
  if (!pad) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

common::Result<std::vector<std::uint8_t>> Base64Decode(const std::string& text) {
  // EVP_DecodeBlock skips white space, accepts '=' anywhere and returns the
  // padding as zero bytes, so the text is checked here first and the padding
  // is taken off afterwards.
  size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  size_t padding = text.size() - body;
  for (size_t i = 0; i < body; ++i) {
    if (!isBase64Char(text[i])) return common::Error("illegal base64 data at input byte " + std::to_string(i));
  }
  if (body % 4 == 1 || padding > 2 || (padding > 0 && (body + padding) % 4 != 0)) {
    return common::Error("illegal base64 data at input byte " + std::to_string(body));
  }
  if (body > static_cast<size_t>(INT_MAX) - 4) return common::Error("base64 data is too long");
  std::string padded = text.substr(0, body);
  padded.append((4 - body % 4) % 4, '=');
  std::vector<std::uint8_t> out(padded.size() / 4 * 3);
  if (padded.empty()) return out;
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(padded.data()),
                          static_cast<int>(padded.size()));
  if (n < 0) return common::Error("illegal base64 data");
  size_t trailing = padded.size() - body;  // '=' characters, each one byte fewer
  out.resize(static_cast<size_t>(n) - trailing);
  return out;
}

}  // namespace sshclient
