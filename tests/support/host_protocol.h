// The wire between Windows test binaries running under Wine and the fixture
// host, a Linux program that owns the real peers (sshd, ssh-agent,
// ssh-keygen, ssh) for them. A Windows process cannot start or signal Linux
// programs in any useful way (Wine hands out made-up process ids), so the
// Windows implementations of the fixture classes ask the host instead.
//
// One TCP connection on 127.0.0.1 per test process, one JSON object per
// line each way, strictly request then answer. The first request is
// {"op":"hello","token":T}; T is the random secret the harness gave both
// sides. Everything a connection starts belongs to it: when it closes, the
// host ends its children and removes its folders, so a test process that
// crashes leaves nothing running, as the parent-death signal does on Linux.
//
// Answers carry "ok" and, when the host-side fixture reported test
// failures, "failures": [text...], which the client raises again in the
// Windows test. Paths cross as Linux paths; the client translates them.
#pragma once

#include <string>
#include <string_view>

namespace support::host {

// "127.0.0.1:PORT" of the fixture host, set by scripts/run-windows-tests.
inline constexpr const char* kAddressVariable = "ZEVRIN_FIXTURE_HOST";
// The secret every connection must present first.
inline constexpr const char* kTokenVariable = "ZEVRIN_FIXTURE_TOKEN";
// A Linux folder under the Wine drive mapping where Windows tests make their
// temporary folders, so the host's programs can read what the tests wrote.
inline constexpr const char* kTempVariable = "ZEVRIN_FIXTURE_TMPDIR";

// The agent relay's connections open with this many bytes of their agent's
// relay secret before any agent traffic.
inline constexpr int kRelaySecretLength = 32;

// Command input and output, and log texts, may hold any bytes, which JSON
// strings cannot carry; they cross as hexadecimal.
inline std::string ToHex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline std::string FromHex(std::string_view hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  return out;
}

}  // namespace support::host
