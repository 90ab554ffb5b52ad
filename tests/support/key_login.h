// The SSH client settings the tests log in to their sshd with: a key the
// server takes, any host key trusted (host-key checking has tests of its own).
#pragma once

#include <chrono>
#include <filesystem>

#include "sshclient/config.h"
#include "support/sshd.h"

namespace support {

// Reaches sshd directly, or through viaPort (a fault proxy or delay line in
// front of it) when that is not 0.
inline sshclient::Config KeyLoginConfig(const Sshd& sshd, const std::filesystem::path& key, int viaPort = 0) {
  sshclient::Config c;
  c.Host = "127.0.0.1";
  c.Port = viaPort ? viaPort : sshd.port();
  c.User = sshd.user();
  c.AuthMethod = "privatekey";
  c.PrivateKeyPath = key.string();
  c.Timeout = std::chrono::seconds(10);
  c.HostKeyCheck = [](const std::string&, const std::string&, const sshclient::PublicKey&) { return common::Ok(); };
  return c;
}

}  // namespace support
