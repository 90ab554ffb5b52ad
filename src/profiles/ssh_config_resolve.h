// What one host name means under the user's OpenSSH client configuration:
// its address, port, user, key file and proxy settings as the configuration
// makes them. OpenSSH's own resolver answers (`ssh -G`, which knows Match,
// Include, tokens and defaults exactly) wherever the ssh program is
// installed; otherwise libssh reads the file, which does not evaluate Match
// blocks as OpenSSH does. A HostResolver is made per listing and used by one
// thread; it runs the ssh program once per question and keeps nothing open.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace profiles {

enum class ResolverKind { OpenSSH, Libssh };

// "ssh" or "libssh", as the page shows it.
std::string_view ResolverName(ResolverKind kind);

// The settings of one host. IdentityFile is the first key file the
// configuration names, with "~" and the usual tokens expanded, or "" when it
// names none (and the client would try its default keys).
struct ResolvedHost {
  std::string HostName;
  std::int64_t Port = 0;
  std::string User;
  std::string IdentityFile;
  std::string ProxyJump;     // as written: "[user@]host[:port]" hops joined by ","
  std::string ProxyCommand;  // as written, tokens unexpanded
};

// One hop of a ProxyJump list.
struct JumpHop {
  std::string User;  // "" when the hop names none
  std::string Host;
  std::int64_t Port = 0;  // 0 when the hop names none
};

// The hops of a ProxyJump value, first hop first; "none" is no hop. Fails on
// a hop that is no "[user@]host[:port]" or "ssh://[user@]host[:port]".
common::Result<std::vector<JumpHop>> ParseProxyJump(std::string_view value);

// Where the configuration is: the file, and the folders "~" and a relative
// Include are read against. Explicit is false for the user's own
// ~/.ssh/config, which the ssh program then finds itself (reading the
// system-wide file too, exactly as a plain `ssh alias` would); a file given
// explicitly is handed to it with -F.
struct ConfigLocation {
  std::string Path;
  std::string SSHDir;
  std::string HomeDir;
  bool Explicit = false;
};

// The user's own ~/.ssh/config, or the file ZEVRIN_SSH_CONFIG names (which
// tests and users with a configuration elsewhere set). Path is "" without a
// home folder.
ConfigLocation DefaultConfigLocation();

// How long one `ssh -G` may take. It reads files only, but a Match exec
// line runs a command of the user's, which must not hang the listing.
inline constexpr std::chrono::seconds kResolveLimit{10};

class HostResolver {
 public:
  // Resolves with the ssh program at sshProgram, or with libssh when it is "".
  HostResolver(ConfigLocation where, std::string sshProgram);

  ResolverKind Kind() const { return sshProgram.empty() ? ResolverKind::Libssh : ResolverKind::OpenSSH; }

  // The settings of host; user and port, when given, take precedence over
  // the configuration's as on ssh's command line. Fails with the ssh
  // program's own message when it refuses the configuration.
  common::Result<ResolvedHost> Resolve(std::string_view host, std::string_view user = {}, std::int64_t port = 0);

 private:
  common::Result<ResolvedHost> resolveWithSSH(std::string_view host, std::string_view user, std::int64_t port);
  common::Result<ResolvedHost> resolveWithLibssh(std::string_view host, std::string_view user, std::int64_t port);
  // The key files ssh tries when no configuration names one, asked once.
  common::Result<std::vector<std::string>> defaultIdentities();

  ConfigLocation where;
  std::string sshProgram;
  std::optional<std::vector<std::string>> defaults;
};

// path with a leading "~" and the tokens %d (home), %u (local user), %h
// (host name), %r (remote user), %p (port), %n (the name as given) and %%
// replaced; other tokens stay as written.
std::string ExpandKeyPath(std::string_view path, const ResolvedHost& host, std::string_view original,
                          const std::string& homeDir);

// The local account name, from the environment ("" when unknown): the user
// OpenSSH logs in as when nothing names one.
std::string LocalUserName();

}  // namespace profiles
