// Connection profiles: how to reach one service through SSH (the SSH server
// and account, how to authenticate, the service's host and port as the SSH
// server sees them, and the local port to listen on). This header holds the
// record, its defaults and its validation rules; store.h keeps the profiles.
// Passwords and passphrases are never part of a profile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace profiles {

inline constexpr std::string_view kTypeBackup = "backup";
inline constexpr std::string_view kTypePostgres = "postgres";
inline constexpr std::string_view kAuthPrivateKey = "privatekey";
inline constexpr std::string_view kAuthAgent = "agent";
inline constexpr std::string_view kAuthPassword = "password";

// One saved connection. Texts are UTF-8; durations are whole seconds.
struct Profile {
  std::string ID;    // 32 lower-case hex digits, given by the store on first save
  std::string Name;  // display name
  std::string Type;  // "backup" or "postgres"
  std::string SSHHost;
  std::int64_t SSHPort = 0;
  std::string Username;
  std::string AuthMethod;      // "privatekey", "agent" or "password"
  std::string PrivateKeyPath;  // only with "privatekey"
  std::string RemoteHost;      // the service's host as the SSH server sees it
  std::int64_t RemotePort = 0;
  std::int64_t LocalPort = 0;  // the tunnel listens on 127.0.0.1 here
  std::int64_t ConnectTimeoutSec = 0;
  std::int64_t KeepaliveSec = 0;
  std::int64_t MaxReconnects = 0;  // automatic reconnects after a loss; 0 = none
  // The saved profile whose SSH server this one is reached through; ""
  // for a direct connection. Its own jump host, if any, comes before it.
  std::string JumpProfileID;

  bool operator==(const Profile&) const = default;
};

// Fills the fields left at 0 (and an empty remote host) with the defaults of
// the profile's type. Negative numbers stay, for Validate to refuse.
void ApplyDefaults(Profile& profile);

// Checks the rules in a fixed order; the first that fails gives the error,
// a short phrase the UI shows as it is. The ID is not checked, nor whether
// the jump host exists (see JumpChain).
common::Status Validate(const Profile& profile);

// The most jump hosts one connection may pass through.
inline constexpr int kMaxJumpHosts = 4;

// The jump hosts of profile among all, in the order they are dialled: the
// first is reached directly, each later one through the one before, and
// the profile itself through the last. Empty for a direct connection. Fails
// when a jump host is the profile itself or not among all, when the chain
// comes back to a profile it passed, and beyond kMaxJumpHosts.
common::Result<std::vector<Profile>> JumpChain(const Profile& profile, const std::vector<Profile>& all);

}  // namespace profiles
