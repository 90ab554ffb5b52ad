#include "sshkeys/authorized_keys.h"

#include <array>
#include <optional>

#include "common/text.h"

namespace sshkeys {
namespace {

// The key types OpenSSH accepts in authorized_keys. A first word that is
// none of them starts the options.
constexpr std::array<std::string_view, 16> kKeyTypes{
    "ssh-ed25519",
    "ssh-rsa",
    "ssh-dss",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
    "ssh-ed25519-cert-v01@openssh.com",
    "ssh-rsa-cert-v01@openssh.com",
    "ssh-dss-cert-v01@openssh.com",
    "ecdsa-sha2-nistp256-cert-v01@openssh.com",
    "ecdsa-sha2-nistp384-cert-v01@openssh.com",
    "ecdsa-sha2-nistp521-cert-v01@openssh.com",
    "sk-ssh-ed25519-cert-v01@openssh.com",
    "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com",
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool knownType(std::string_view word) {
  for (auto t : kKeyTypes) {
    if (word == t) return true;
  }
  return false;
}

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view nextWord(std::string_view& s) {
  s = skipBlanks(s);
  size_t end = 0;
  while (end < s.size() && !isBlank(s[end])) ++end;
  std::string_view word = s.substr(0, end);
  s.remove_prefix(end);
  return word;
}

// The options field: up to the first blank outside double quotes, where a
// backslash keeps a quote inside the quoted text. nullopt when a quote is
// never closed.
std::optional<std::string_view> optionsField(std::string_view line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (!quoted && isBlank(c)) return line.substr(0, i);
    if (c == '\\' && quoted && i + 1 < line.size()) {
      ++i;
      continue;
    }
    if (c == '"') quoted = !quoted;
  }
  return std::nullopt;
}

common::Result<AuthorizedEntry> parseKey(std::string_view line) {
  std::string_view type = nextWord(line);
  if (!knownType(type)) return common::Error("unknown key type");
  std::string_view base64 = nextWord(line);
  if (base64.empty()) return common::Error("no key data");
  auto key = sshclient::ParsePublicKey(std::string(type), std::string(base64));
  if (!key) return std::move(key).error();
  AuthorizedEntry e;
  e.key = std::move(*key);
  e.comment = std::string(common::TrimSpace(line));
  return e;
}

}  // namespace

common::Result<AuthorizedEntry> FirstAuthorizedEntry(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::string_view trimmed = common::TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') {
      text = rest;
      continue;
    }
    auto plain = parseKey(trimmed);
    if (plain) {
      plain->rest = rest;
      return plain;
    }
    auto options = optionsField(trimmed);
    if (!options) return common::Error("unterminated quote in the options");
    auto withOptions = parseKey(trimmed.substr(options->size()));
    if (!withOptions) return std::move(withOptions).error();
    withOptions->options = std::string(*options);
    withOptions->rest = rest;
    return withOptions;
  }
  return common::Error("no public key");
}

}  // namespace sshkeys
