#include "profiles/profile.h"

#include <algorithm>

#include "common/text.h"

namespace profiles {
namespace {

bool hasAny(std::string_view text, std::string_view chars) { return text.find_first_of(chars) != std::string_view::npos; }

// Only what would break an address or a known-hosts line is refused; names and
// addresses are otherwise left for the resolver to judge.
bool validHost(std::string_view host) {
  return !host.empty() && host.size() <= 253 && !hasAny(host, std::string_view(" \t\r\n/\\"));
}

bool inRange(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

}  // namespace

void ApplyDefaults(Profile& p) {
  if (p.SSHPort == 0) p.SSHPort = 22;
  if (common::TrimSpace(p.RemoteHost).empty()) p.RemoteHost = "127.0.0.1";
  if (p.Type == kTypeBackup) {
    if (p.RemotePort == 0) p.RemotePort = 8090;
    if (p.LocalPort == 0) p.LocalPort = 18090;
  } else if (p.Type == kTypePostgres) {
    if (p.RemotePort == 0) p.RemotePort = 5432;
    if (p.LocalPort == 0) p.LocalPort = 15432;
  }
  if (p.ConnectTimeoutSec == 0) p.ConnectTimeoutSec = 20;
  if (p.KeepaliveSec == 0) p.KeepaliveSec = 30;
}

common::Status Validate(const Profile& p) {
  using common::Error;
  std::string_view name = common::TrimSpace(p.Name);
  if (name.empty() || name.size() > 80 || hasAny(name, "\r\n\t")) {
    return Error("enter a connection name up to 80 characters");
  }
  if (p.Type != kTypeBackup && p.Type != kTypePostgres) {
    return Error("connection type must be Zevrin Backup or PostgreSQL / PostGIS");
  }
  if (!validHost(common::TrimSpace(p.SSHHost))) return Error("enter the SSH server hostname or IP address");
  if (!inRange(p.SSHPort, 1, 65535)) return Error("SSH port must be between 1 and 65535");
  std::string_view user = common::TrimSpace(p.Username);
  if (user.empty() || user.size() > 128 || hasAny(user, " \r\n\t")) return Error("enter an SSH username");
  if (p.AuthMethod != kAuthAgent && p.AuthMethod != kAuthPassword && p.AuthMethod != kAuthPrivateKey) {
    return Error("choose private key, SSH agent, or password authentication");
  }
  if (p.AuthMethod == kAuthPrivateKey) {
    std::string_view key = common::TrimSpace(p.PrivateKeyPath);
    if (key.empty() || key.size() > 1024) return Error("choose an SSH private key file");
    if (hasAny(key, "\r\n")) return Error("the private key path is invalid");
  }
  if (!validHost(common::TrimSpace(p.RemoteHost))) {
    return Error("enter the service hostname as seen from the SSH server");
  }
  if (!inRange(p.RemotePort, 1, 65535)) return Error("remote service port must be between 1 and 65535");
  if (!inRange(p.LocalPort, 1024, 65535)) {
    return Error("local port must be between 1024 and 65535 so the tunnel does not need administrator rights");
  }
  if (!inRange(p.ConnectTimeoutSec, 1, 120)) return Error("connection timeout must be between 1 and 120 seconds");
  if (!inRange(p.KeepaliveSec, 5, 300)) return Error("keepalive interval must be between 5 and 300 seconds");
  if (!inRange(p.MaxReconnects, 0, 20)) return Error("automatic reconnect attempts must be between 0 and 20");
  if (!p.JumpProfileID.empty() && p.JumpProfileID == p.ID) return Error("a connection cannot be its own jump host");
  return common::Ok();
}

common::Result<std::vector<Profile>> JumpChain(const Profile& profile, const std::vector<Profile>& all) {
  using common::Error;
  std::vector<Profile> chain;
  std::vector<std::string> seen{profile.ID};
  for (std::string next = profile.JumpProfileID; !next.empty();) {
    if (next == profile.ID) {
      return Error(chain.empty() ? "a connection cannot be its own jump host"
                                 : "the jump host chain loops back to this profile");
    }
    if (std::find(seen.begin(), seen.end(), next) != seen.end()) {
      return Error("the jump host chain loops back to " + common::Quote(chain.back().Name));
    }
    auto it = std::find_if(all.begin(), all.end(), [&](const Profile& p) { return p.ID == next; });
    if (it == all.end()) return Error("the jump host is not a saved connection");
    if (chain.size() == kMaxJumpHosts) return Error("a connection can go through at most four jump hosts");
    seen.push_back(next);
    chain.push_back(*it);
    next = it->JumpProfileID;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

}  // namespace profiles
