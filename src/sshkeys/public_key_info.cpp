#include "sshkeys/public_key_info.h"

#include "common/text.h"
#include "platform/file.h"
#include "platform/lookup.h"
#include "sshkeys/authorized_keys.h"

namespace sshkeys {
namespace {

constexpr const char* kNotFound =
    "No matching public key file was found next to this private key. You can still connect with the private key.";
constexpr const char* kUnreadable = "The public key file could not be read. You can still connect with the private key.";
constexpr const char* kTooLarge =
    "The public key file is too large to copy. You can still connect with the private key.";
constexpr const char* kNotAKey =
    "The public key file is not a single OpenSSH public key. You can still connect with the private key.";

// The command text; %s is the key line. The key goes through a quoted
// here-document, so the shell expands nothing in it, and the line can hold
// no line break that would end the here-document early.
constexpr std::string_view kSetupBefore =
    "mkdir -p -- \"$HOME/.ssh\"\n"
    "chmod 700 \"$HOME/.ssh\"\n"
    "touch \"$HOME/.ssh/authorized_keys\"\n"
    "chmod 600 \"$HOME/.ssh/authorized_keys\"\n"
    "cat >> \"$HOME/.ssh/authorized_keys\" << 'EOF'\n";
constexpr std::string_view kSetupAfter = "\nEOF\n";

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

PublicKeyInfo notFound(std::string path, const char* message) {
  PublicKeyInfo info;
  info.Path = std::move(path);
  info.Message = message;
  return info;
}

}  // namespace

common::Result<NormalizedKey> NormalizePublicKey(std::string_view text) {
  if (text.find("PRIVATE KEY") != std::string_view::npos || text.find("OPENSSH PRIVATE") != std::string_view::npos) {
    return common::Error("private key");
  }
  const common::Error invalid("invalid public key");
  if (text.find('\0') != std::string_view::npos) return invalid;
  auto entry = FirstAuthorizedEntry(text);
  if (!entry) return invalid;
  if (!common::TrimSpace(entry->rest).empty()) return common::Error("multiple public keys");
  std::string comment(common::TrimSpace(entry->comment));
  if (hasLineBreak(comment)) return invalid;
  NormalizedKey out;
  out.Line = std::string(common::TrimSpace(entry->key.AuthorizedForm()));
  if (!comment.empty()) out.Line += " " + comment;
  if (out.Line.empty() || hasLineBreak(out.Line)) return invalid;
  out.Fingerprint = entry->key.Fingerprint();
  return out;
}

common::Result<PublicKeyInfo> Inspect(std::string_view rawPath) {
  std::string_view path = common::TrimSpace(rawPath);
  if (path.empty() || path.size() > kMaxPrivateKeyPathBytes || hasLineBreak(path)) {
    return common::Error("the private key path is invalid");
  }
  const std::string pub = std::string(path) + ".pub";
  auto entry = platform::LookupNoFollow(pub);
  if (!entry) return notFound("", platform::IsNotExist(entry.error()) ? kNotFound : kUnreadable);
  if (entry->kind != platform::EntryKind::File) return notFound(pub, kUnreadable);
  if (entry->size > kMaxPublicKeyFileBytes) return notFound(pub, kTooLarge);
  // Read through a fresh no-follow open with the same checks, as the file
  // may have been swapped since it was looked at.
  auto text = platform::ReadRegularFile(pub, kMaxPublicKeyFileBytes);
  if (!text) return notFound(pub, kUnreadable);
  auto key = NormalizePublicKey(*text);
  if (!key) return notFound(pub, kNotAKey);
  PublicKeyInfo info;
  info.Found = true;
  info.PublicKey = std::move(key->Line);
  info.Path = pub;
  info.Fingerprint = std::move(key->Fingerprint);
  return info;
}

common::Result<std::string> OneLinePublicKey(std::string_view text) {
  auto key = NormalizePublicKey(text);
  if (!key) return common::Error("the public key could not be copied");
  return std::move(key->Line);
}

common::Result<std::string> SetupCommand(std::string_view text) {
  auto key = NormalizePublicKey(text);
  if (!key) return common::Error("the public key could not be used in the setup command");
  return std::string(kSetupBefore) + key->Line + std::string(kSetupAfter);
}

}  // namespace sshkeys
