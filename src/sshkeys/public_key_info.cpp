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
constexpr const char* kUnsafeCommentFile =
    "The public key file's comment contains control characters or text direction marks. You can still connect with "
    "the private key.";
constexpr const char* kUnsafeComment = "its comment contains control characters or text direction marks";

// The record of the normalisation error for such a comment.
struct UnsafeCommentError {};

// Characters that a terminal acts on, or that reorder how the line is shown,
// when the setup command is pasted: C0 controls (the tab too: pasted into a
// shell it completes names), DEL, the C1 controls, and the Unicode
// bidirectional formatting characters. Bytes that are not UTF-8 count too,
// as a terminal may read them as C1 controls.
bool unsafeForTerminal(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t n = common::DecodeRune(text, i, r);
    if (n == 0) return true;
    if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return true;
    if (r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069)) {
      return true;
    }
    i += n;
  }
  return false;
}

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

// A caller's own sentence for a key it cannot use; for a comment it will
// not pass on, the reason follows, as the key itself looks fine.
common::Error refusal(const char* sentence, const common::Error& cause) {
  if (cause.Is<UnsafeCommentError>()) return common::Wrap(cause, sentence);
  return common::Error(sentence);
}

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
  if (unsafeForTerminal(comment)) return common::Error::Typed(UnsafeCommentError{}, kUnsafeComment);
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
  if (!key) return notFound(pub, key.error().Is<UnsafeCommentError>() ? kUnsafeCommentFile : kNotAKey);
  PublicKeyInfo info;
  info.Found = true;
  info.PublicKey = std::move(key->Line);
  info.Path = pub;
  info.Fingerprint = std::move(key->Fingerprint);
  return info;
}

common::Result<std::string> OneLinePublicKey(std::string_view text) {
  auto key = NormalizePublicKey(text);
  if (!key) return refusal("the public key could not be copied", key.error());
  return std::move(key->Line);
}

common::Result<std::string> SetupCommand(std::string_view text) {
  auto key = NormalizePublicKey(text);
  if (!key) return refusal("the public key could not be used in the setup command", key.error());
  return std::string(kSetupBefore) + key->Line + std::string(kSetupAfter);
}

}  // namespace sshkeys
