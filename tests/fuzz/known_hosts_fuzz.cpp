// libFuzzer target for known_hosts files, which other programs and the user
// write: the whole input is the file, and its first line also names a server
// to look up. Every line must end as an entry, a comment or a skipped line;
// what an entry holds must print and parse back to the same key; and the
// line the program writes for a server must accept that server's key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "scratch.h"
#include "sshclient/known_hosts.h"

namespace {

std::string_view lineAt(std::string_view content, int lineNo) {
  size_t pos = 0;
  for (int i = 1; i < lineNo; ++i) pos = content.find('\n', pos) + 1;
  size_t nl = content.find('\n', pos);
  return content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
}

// A host name the program could be given, made from the lookup line: the
// characters of names and addresses only.
std::string hostFrom(std::string_view text) {
  std::string host;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
        c == ':' || c == '_') {
      host += c;
    }
  }
  return host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  std::string_view lookup = content.substr(0, content.find('\n'));
  sshclient::KnownHosts kh = sshclient::KnownHosts::Parse(content, "known_hosts");

  int lines = 0;
  for (size_t pos = 0; pos < content.size(); ++lines) {
    size_t nl = content.find('\n', pos);
    pos = nl == std::string_view::npos ? content.size() : nl + 1;
  }
  fuzz::Require(kh.Entries().size() + kh.Skipped().size() <= static_cast<size_t>(lines));

  for (const sshclient::KnownHostsEntry& e : kh.Entries()) {
    fuzz::Require(e.key.line >= 1 && e.key.line <= lines);
    fuzz::Require(sshclient::IsKnownHostsKeyLine(lineAt(content, e.key.line)));
    fuzz::Require(!e.patterns.empty());
    auto again = sshclient::ParsePublicKey(e.key.key.type, sshclient::Base64Encode(e.key.key.blob));
    fuzz::Require(again && *again == e.key.key);
    (void)e.key.key.Fingerprint();
  }
  for (const sshclient::SkippedLine& s : kh.Skipped()) {
    fuzz::Require(s.line >= 1 && s.line <= lines && !s.why.empty());
    fuzz::Require(!sshclient::IsKnownHostsKeyLine(lineAt(content, s.line)));
  }

  sshclient::PublicKey absent{"ssh-ed25519", std::vector<std::uint8_t>(51, 0)};
  for (std::string_view hostPort : {lookup, std::string_view("example.com:22"), std::string_view("[10.0.0.1]:2222")}) {
    (void)kh.KeyTypes(hostPort);
    auto none = kh.Check(hostPort, absent);
    if (none) fuzz::Require(none->outcome != sshclient::HostKeyOutcome::Accepted);
    for (size_t i = 0; i < kh.Entries().size() && i < 4; ++i) (void)kh.Check(hostPort, kh.Entries()[i].key.key);
  }

  // What the program writes on approval must be read back as that approval.
  std::string host = hostFrom(lookup);
  if (!host.empty() && !kh.Entries().empty()) {
    const sshclient::PublicKey& key = kh.Entries().front().key.key;
    for (int port : {22, 2222}) {
      std::string hostPort = common::JoinHostPort(host, port);
      std::string line = sshclient::KnownHostLine({hostPort}, key);
      sshclient::KnownHosts written = sshclient::KnownHosts::Parse(line, "written");
      fuzz::Require(written.Entries().size() == 1);
      auto check = written.Check(hostPort, key);
      fuzz::Require(check && check->outcome == sshclient::HostKeyOutcome::Accepted);
    }
  }
  return 0;
}
