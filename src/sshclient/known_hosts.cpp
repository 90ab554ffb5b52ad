#include "sshclient/known_hosts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "common/text.h"
#include "platform/file.h"
#include "sshclient/host_address.h"

namespace sshclient {
namespace {

// SHA-1 is what OpenSSH's "|1|" hashed names use, for salt and digest alike.
constexpr size_t sha1Size = 20;

bool isFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isFieldSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isFieldSpace(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::uint8_t> hmacSha1(const std::vector<std::uint8_t>& salt, std::string_view name) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(name.data()),
           name.size(), md, &len) == nullptr) {
    return {};  // never equal to a stored 20-byte digest
  }
  return std::vector<std::uint8_t>(md, md + len);
}

common::Result<HostPattern> parseHashed(std::string_view text) {
  // "|1|" base64(salt) "|" base64(digest)
  auto bad = [&] { return common::Error("invalid hashed host name " + common::Quote(text)); };
  if (text.substr(0, 3) != "|1|") return bad();
  std::string_view rest = text.substr(3);
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return bad();
  auto salt = Base64Decode(std::string(rest.substr(0, bar)));
  auto digest = Base64Decode(std::string(rest.substr(bar + 1)));
  if (!salt || !digest || salt->size() != sha1Size || digest->size() != sha1Size) return bad();
  HostPattern p;
  p.hashed = true;
  p.salt = std::move(*salt);
  p.digest = std::move(*digest);
  return p;
}

// The name ssh(1) looks a server up under: the bare host for port 22 and
// "[host]:port" otherwise; patterns and hashes are taken over that text.
// Fails only when hostPort does not split or its port is not a port number.
common::Result<std::string> lookupName(std::string_view hostPort) {
  auto split = SplitHostPort(hostPort);
  if (!split) return std::move(split).error();
  const std::string& portText = split->port;
  long port = 0;
  bool digits = !portText.empty() && portText.size() <= 5;
  for (char c : portText) {
    if (c < '0' || c > '9') digits = false;
  }
  if (digits) port = std::stol(portText);
  if (!digits || port < 1 || port > 65535) return common::Error("invalid port " + common::Quote(portText));
  return port == 22 ? split->host : "[" + split->host + "]:" + std::to_string(port);
}

// One line of a known_hosts file: nothing for a comment or a blank line.
common::Result<std::optional<KnownHostsEntry>> parseLine(std::string_view line) {
  std::vector<std::string_view> fields = splitFields(line);
  if (fields.empty() || fields[0][0] == '#') return std::optional<KnownHostsEntry>();

  KnownHostsEntry entry;
  size_t next = 0;
  if (fields[0][0] == '@') {
    if (fields[0] == "@revoked") {
      entry.marker = Marker::Revoked;
    } else if (fields[0] == "@cert-authority") {
      entry.marker = Marker::CertAuthority;
    } else {
      return common::Error("unknown marker " + common::Quote(fields[0]));
    }
    next = 1;
  }
  size_t left = fields.size() - next;
  if (left == 0) return common::Error("missing host patterns");
  if (left == 1) return common::Error("missing key type");
  if (left == 2) return common::Error("missing key data");

  auto patterns = ParseHostPatterns(fields[next]);
  if (!patterns) return std::move(patterns).error();
  auto key = ParsePublicKey(std::string(fields[next + 1]), std::string(fields[next + 2]));
  if (!key) return common::Wrap(std::move(key).error(), "invalid key");

  entry.patterns = std::move(*patterns);
  entry.key.key = std::move(*key);
  return std::optional<KnownHostsEntry>(std::move(entry));
}

// Like ssh(1), a line that does not parse is passed over rather than making
// the whole file unusable; it is noted in skipped so that it can be reported.
void parseInto(std::string_view content, const std::string& file, std::vector<KnownHostsEntry>& out,
               std::vector<SkippedLine>& skipped) {
  int lineNo = 0;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? content.size() : nl + 1;
    ++lineNo;
    auto entry = parseLine(line);
    if (!entry) {
      skipped.push_back(SkippedLine{file, lineNo, entry.error().Message()});
      continue;
    }
    if (!*entry) continue;
    (*entry)->key.file = file;
    (*entry)->key.line = lineNo;
    out.push_back(std::move(**entry));
  }
}

}  // namespace


common::Result<std::vector<HostPattern>> ParseHostPatterns(std::string_view field) {
  if (field.empty()) return common::Error("missing host patterns");
  std::vector<HostPattern> patterns;
  size_t pos = 0;
  for (;;) {
    size_t comma = field.find(',', pos);
    std::string_view piece = field.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    bool negated = !piece.empty() && piece[0] == '!';
    if (negated) piece.remove_prefix(1);
    HostPattern p;
    if (!piece.empty() && piece[0] == '|') {
      auto hashed = parseHashed(piece);
      if (!hashed) return std::move(hashed).error();
      p = std::move(*hashed);
    } else {
      p.text = lowerAscii(piece);
    }
    p.negated = negated;
    patterns.push_back(std::move(p));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return patterns;
}

bool PatternsMatch(const std::vector<HostPattern>& patterns, std::string_view name) {
  std::string lowered = lowerAscii(name);
  bool found = false;
  for (const HostPattern& p : patterns) {
    bool m = p.hashed ? hmacSha1(p.salt, lowered) == p.digest : common::WildcardMatch(p.text, lowered);
    if (!m) continue;
    // As in ssh(1), a matching negated pattern rules the whole line out for
    // this host, whatever the other patterns say.
    if (p.negated) return false;
    found = true;
  }
  return found;
}

KnownHosts KnownHosts::Parse(std::string_view content, const std::string& file) {
  KnownHosts kh;
  parseInto(content, file, kh.entries_, kh.skipped_);
  return kh;
}

common::Result<KnownHosts> KnownHosts::Read(const std::vector<KnownHostsFile>& files) {
  KnownHosts kh;
  for (const KnownHostsFile& file : files) {
    auto content = platform::ReadFile(file.path);
    if (!content) {
      const auto* en = content.error().Find<common::ErrnoError>();
      if (file.ifMissing == IfMissing::ReadAsEmpty && en != nullptr && en->code == ENOENT) continue;
      return std::move(content).error();
    }
    parseInto(*content, file.path, kh.entries_, kh.skipped_);
  }
  return kh;
}

common::Result<KnownHosts> KnownHosts::Read(const std::vector<std::string>& files) {
  std::vector<KnownHostsFile> all;
  for (const std::string& f : files) all.push_back(KnownHostsFile{f, IfMissing::Fail});
  return Read(all);
}

bool IsKnownHostsKeyLine(std::string_view line) {
  auto entry = parseLine(line);
  return entry && *entry;
}

std::vector<std::string> KnownHosts::KeyTypes(std::string_view hostPort) const {
  std::vector<std::string> types;
  auto name = lookupName(hostPort);
  if (!name) return types;
  for (const KnownHostsEntry& e : entries_) {
    if (e.marker != Marker::None || !PatternsMatch(e.patterns, *name)) continue;
    if (std::find(types.begin(), types.end(), e.key.key.type) == types.end()) types.push_back(e.key.key.type);
  }
  return types;
}

common::Result<HostKeyCheck> KnownHosts::Check(std::string_view hostPort, const PublicKey& key) const {
  auto lookup = lookupName(hostPort);
  if (!lookup) return std::move(lookup).error();
  const std::string& name = *lookup;

  for (const KnownHostsEntry& e : entries_) {
    if (e.marker == Marker::Revoked && e.key.key == key) return HostKeyCheck{HostKeyOutcome::Revoked, {}};
  }
  HostKeyCheck result;
  for (const KnownHostsEntry& e : entries_) {
    // Certificate authorities sign host certificates; they are never a host's
    // own key, so they neither accept a plain key nor count as a stored one.
    if (e.marker != Marker::None || !PatternsMatch(e.patterns, name)) continue;
    if (e.key.key == key) return HostKeyCheck{HostKeyOutcome::Accepted, {}};
    result.known.push_back(e.key);
  }
  return result;
}

std::string KnownHostLine(const std::vector<std::string>& addresses, const PublicKey& key) {
  std::string line;
  for (const std::string& a : addresses) {
    if (!line.empty()) line += ',';
    line += NormalizeAddress(a);
  }
  return line + " " + key.AuthorizedForm();
}

}  // namespace sshclient
