// The typed failures of the SSH client that callers react to: an
// authentication failure with its kind, and a refused host key. Both travel
// inside common::Error and are found with Find<AuthError>() or
// Find<HostKeyError>() through any wrapping.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/error.h"
#include "sshclient/config.h"

namespace sshclient {

namespace authkind {
inline constexpr const char* PasswordRequired = "password_required";
inline constexpr const char* PassphraseRequired = "passphrase_required";
inline constexpr const char* KeyInvalid = "key_invalid";
inline constexpr const char* AgentUnavailable = "agent_unavailable";
inline constexpr const char* AuthFailed = "auth_failed";
}  // namespace authkind

struct AuthError {
  std::string kind;
};

// The error for an authentication failure of this kind; its text follows the
// kind ("SSH password is required", "SSH agent is unavailable: " + cause...).
common::Error MakeAuthError(const std::string& kind, std::optional<common::Error> cause = std::nullopt);

// The server closed the login while the agent's keys were tried one by one
// (sshd's MaxAuthTries counts each): kind "auth_failed", with a text that
// tells the user how to get past it. The server's own words are the cause.
common::Error MakeAgentKeysRefusedError(std::size_t tried, common::Error serverSaid);

namespace hostkind {
inline constexpr const char* Unknown = "unknown";
inline constexpr const char* Changed = "changed";
inline constexpr const char* Revoked = "revoked";
}  // namespace hostkind

struct HostKeyError {
  std::string kind;
  std::string address;
  std::string keyType;
  std::string fingerprint;
  std::string expectedFingerprint;  // "changed" only
  std::string expectedFile;         // "changed" only
  std::string line;                 // "unknown" only

  std::string Text() const;
};

common::Error MakeHostKeyError(HostKeyError record);

// A failure on the way through a jump host: label and tag are those of the
// Config of the jump host that failed (the first one in the chain to fail),
// so the caller can ask for what that host needs. The cause is the jump
// host's own failure, its AuthError or HostKeyError findable as usual.
struct JumpHostError {
  std::string label;
  std::string tag;
};

common::Error MakeJumpHostError(const Config& jump, common::Error cause);

}  // namespace sshclient
