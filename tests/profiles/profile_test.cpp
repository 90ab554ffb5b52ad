#include "profiles/profile.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using profiles::Profile;

Profile validProfile() {
  Profile p;
  p.Name = "Backup server";
  p.Type = "backup";
  p.SSHHost = "backup.example.com";
  p.SSHPort = 22;
  p.Username = "admin";
  p.AuthMethod = "agent";
  p.RemoteHost = "127.0.0.1";
  p.RemotePort = 8090;
  p.LocalPort = 18090;
  p.ConnectTimeoutSec = 20;
  p.KeepaliveSec = 30;
  p.MaxReconnects = 0;
  return p;
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kName = "enter a connection name up to 80 characters";
const std::string kType = "connection type must be Zevrin Backup or PostgreSQL / PostGIS";
const std::string kSSHHost = "enter the SSH server hostname or IP address";
const std::string kSSHPort = "SSH port must be between 1 and 65535";
const std::string kUser = "enter an SSH username";
const std::string kAuth = "choose private key, SSH agent, or password authentication";
const std::string kKeyMissing = "choose an SSH private key file";
const std::string kKeyInvalid = "the private key path is invalid";
const std::string kRemoteHost = "enter the service hostname as seen from the SSH server";
const std::string kRemotePort = "remote service port must be between 1 and 65535";
const std::string kLocalPort =
    "local port must be between 1024 and 65535 so the tunnel does not need administrator rights";
const std::string kTimeout = "connection timeout must be between 1 and 120 seconds";
const std::string kKeepalive = "keepalive interval must be between 5 and 300 seconds";
const std::string kReconnects = "automatic reconnect attempts must be between 0 and 20";

struct RuleCase {
  const char* what;
  std::function<void(Profile&)> change;
  std::string want;  // "" = valid
};

TEST(Validate, EveryRuleAtItsBoundaries) {
  auto key = [](std::string path) {
    return [path](Profile& p) {
      p.AuthMethod = "privatekey";
      p.PrivateKeyPath = path;
    };
  };
  const RuleCase cases[] = {
      {"valid as built", [](Profile&) {}, ""},
      {"name of 80 bytes", [](Profile& p) { p.Name = repeat("n", 80); }, ""},
      {"name of 81 bytes", [](Profile& p) { p.Name = repeat("n", 81); }, kName},
      {"name of 26 three-byte characters", [](Profile& p) { p.Name = repeat("\xe2\x82\xac", 26); }, ""},
      {"name of 27 three-byte characters", [](Profile& p) { p.Name = repeat("\xe2\x82\xac", 27); }, kName},
      {"name measured after trimming", [](Profile& p) { p.Name = "  " + repeat("n", 80) + "\t\n"; }, ""},
      {"name of only spaces", [](Profile& p) { p.Name = " \t "; }, kName},
      {"name of only a no-break space", [](Profile& p) { p.Name = "\xc2\xa0"; }, kName},
      {"empty name", [](Profile& p) { p.Name = ""; }, kName},
      {"name with a tab inside", [](Profile& p) { p.Name = "a\tb"; }, kName},
      {"name with a line feed inside", [](Profile& p) { p.Name = "a\nb"; }, kName},
      {"name with a carriage return inside", [](Profile& p) { p.Name = "a\rb"; }, kName},
      {"type in capitals", [](Profile& p) { p.Type = "Backup"; }, kType},
      {"type postgres", [](Profile& p) { p.Type = "postgres"; }, ""},
      {"empty type", [](Profile& p) { p.Type = ""; }, kType},
      {"SSH host of 253 bytes", [](Profile& p) { p.SSHHost = repeat("h", 253); }, ""},
      {"SSH host of 254 bytes", [](Profile& p) { p.SSHHost = repeat("h", 254); }, kSSHHost},
      {"SSH host with a slash", [](Profile& p) { p.SSHHost = "a/b"; }, kSSHHost},
      {"SSH host with a backslash", [](Profile& p) { p.SSHHost = "a\\b"; }, kSSHHost},
      {"SSH host with a space", [](Profile& p) { p.SSHHost = "a b"; }, kSSHHost},
      {"SSH host with spaces around", [](Profile& p) { p.SSHHost = " a "; }, ""},
      {"empty SSH host", [](Profile& p) { p.SSHHost = ""; }, kSSHHost},
      {"IPv6 SSH host", [](Profile& p) { p.SSHHost = "::1"; }, ""},
      {"SSH port 0", [](Profile& p) { p.SSHPort = 0; }, kSSHPort},
      {"SSH port 1", [](Profile& p) { p.SSHPort = 1; }, ""},
      {"SSH port 65535", [](Profile& p) { p.SSHPort = 65535; }, ""},
      {"SSH port 65536", [](Profile& p) { p.SSHPort = 65536; }, kSSHPort},
      {"user of 128 bytes", [](Profile& p) { p.Username = repeat("u", 128); }, ""},
      {"user of 129 bytes", [](Profile& p) { p.Username = repeat("u", 129); }, kUser},
      {"user with a space", [](Profile& p) { p.Username = "a b"; }, kUser},
      {"user with a tab", [](Profile& p) { p.Username = "a\tb"; }, kUser},
      {"empty user", [](Profile& p) { p.Username = " "; }, kUser},
      {"auth in capitals", [](Profile& p) { p.AuthMethod = "Agent"; }, kAuth},
      {"auth password", [](Profile& p) { p.AuthMethod = "password"; }, ""},
      {"unknown auth", [](Profile& p) { p.AuthMethod = "kerberos"; }, kAuth},
      {"key path of 1024 bytes", key(repeat("k", 1024)), ""},
      {"key path of 1025 bytes", key(repeat("k", 1025)), kKeyMissing},
      {"long key path with a line feed fails the length rule", key(repeat("k", 1024) + "\n" + "k"), kKeyMissing},
      {"empty key path", key(""), kKeyMissing},
      {"key path of spaces", key("   "), kKeyMissing},
      {"key path with a line feed", key("/a\nb"), kKeyInvalid},
      {"key path with a carriage return", key("/a\rb"), kKeyInvalid},
      {"key path with a tab", key("/a\tb"), ""},
      {"key path ignored for agent", [](Profile& p) { p.PrivateKeyPath = "/a\nb"; }, ""},
      {"remote host of 254 bytes", [](Profile& p) { p.RemoteHost = repeat("r", 254); }, kRemoteHost},
      {"empty remote host", [](Profile& p) { p.RemoteHost = ""; }, kRemoteHost},
      {"remote host with a slash", [](Profile& p) { p.RemoteHost = "db/x"; }, kRemoteHost},
      {"remote port 0", [](Profile& p) { p.RemotePort = 0; }, kRemotePort},
      {"remote port 65536", [](Profile& p) { p.RemotePort = 65536; }, kRemotePort},
      {"remote port 1", [](Profile& p) { p.RemotePort = 1; }, ""},
      {"local port 1023", [](Profile& p) { p.LocalPort = 1023; }, kLocalPort},
      {"local port 1024", [](Profile& p) { p.LocalPort = 1024; }, ""},
      {"local port 65535", [](Profile& p) { p.LocalPort = 65535; }, ""},
      {"local port 65536", [](Profile& p) { p.LocalPort = 65536; }, kLocalPort},
      {"timeout 0", [](Profile& p) { p.ConnectTimeoutSec = 0; }, kTimeout},
      {"timeout 1", [](Profile& p) { p.ConnectTimeoutSec = 1; }, ""},
      {"timeout 120", [](Profile& p) { p.ConnectTimeoutSec = 120; }, ""},
      {"timeout 121", [](Profile& p) { p.ConnectTimeoutSec = 121; }, kTimeout},
      {"keepalive 4", [](Profile& p) { p.KeepaliveSec = 4; }, kKeepalive},
      {"keepalive 5", [](Profile& p) { p.KeepaliveSec = 5; }, ""},
      {"keepalive 300", [](Profile& p) { p.KeepaliveSec = 300; }, ""},
      {"keepalive 301", [](Profile& p) { p.KeepaliveSec = 301; }, kKeepalive},
      {"reconnects -1", [](Profile& p) { p.MaxReconnects = -1; }, kReconnects},
      {"reconnects 20", [](Profile& p) { p.MaxReconnects = 20; }, ""},
      {"reconnects 21", [](Profile& p) { p.MaxReconnects = 21; }, kReconnects},
      {"ID is not checked", [](Profile& p) { p.ID = "not hex at all"; }, ""},
      {"first failing rule wins", [](Profile& p) {
         p.Name = "";
         p.Type = "x";
         p.LocalPort = 1;
       }, kName},
      {"rules run in order", [](Profile& p) {
         p.KeepaliveSec = 1;
         p.LocalPort = 1;
       }, kLocalPort},
  };
  for (const RuleCase& c : cases) {
    Profile p = validProfile();
    c.change(p);
    common::Status s = profiles::Validate(p);
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.what << ": " << (s.ok() ? "" : s.error().Message());
    } else {
      ASSERT_FALSE(s.ok()) << c.what;
      EXPECT_EQ(s.error().Message(), c.want) << c.what;
    }
  }
}

TEST(ApplyDefaults, FillsOnlyZeroAndEmptyFieldsByType) {
  struct Case {
    std::string type;
    std::int64_t remotePort, localPort;
  };
  for (const Case& c : {Case{"backup", 8090, 18090}, Case{"postgres", 5432, 15432}, Case{"other", 0, 0}}) {
    Profile p;
    p.Type = c.type;
    p.RemoteHost = " \t";
    profiles::ApplyDefaults(p);
    EXPECT_EQ(p.SSHPort, 22) << c.type;
    EXPECT_EQ(p.RemoteHost, "127.0.0.1") << c.type;
    EXPECT_EQ(p.RemotePort, c.remotePort) << c.type;
    EXPECT_EQ(p.LocalPort, c.localPort) << c.type;
    EXPECT_EQ(p.ConnectTimeoutSec, 20) << c.type;
    EXPECT_EQ(p.KeepaliveSec, 30) << c.type;
    EXPECT_EQ(p.MaxReconnects, 0) << c.type;
  }

  Profile negative;
  negative.Type = "backup";
  negative.SSHPort = -1;
  negative.RemoteHost = "db";
  negative.RemotePort = -2;
  negative.LocalPort = 2000;
  negative.ConnectTimeoutSec = -3;
  negative.KeepaliveSec = -4;
  negative.MaxReconnects = -5;
  Profile before = negative;
  profiles::ApplyDefaults(negative);
  EXPECT_EQ(negative, before);
}

}  // namespace
