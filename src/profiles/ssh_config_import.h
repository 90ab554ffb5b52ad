// Profiles made from the hosts of the user's OpenSSH client configuration:
// the listing the import dialog shows (every concrete alias with what OpenSSH
// makes of it, and whether it can become a profile) and the import itself,
// which adds profiles and jump-host profiles to the store and never changes
// or replaces one that is there. The configuration is only read. Functions
// run on the caller's thread, one listing at a time per resolver.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "profiles/ssh_config_resolve.h"
#include "profiles/store.h"

namespace profiles {

inline constexpr std::string_view kProxyCommandReason = "ProxyCommand is not supported; use a jump host";

struct ConfigHost {
  std::string Alias;
  ResolvedHost Settings;
  bool Importable = false;
  std::string Reason;  // why not, when not importable
};

struct ConfigListing {
  std::string Path;
  ResolverKind Resolver = ResolverKind::OpenSSH;
  std::vector<ConfigHost> Hosts;
  // Said beside the list: how it was read, when that limits what it shows.
  std::string Notice;
  // Why there is no list: the file is missing or unreadable, or ssh refused it.
  std::string Error;
};

// Scans where.Path for aliases and resolves each with resolver.
ConfigListing ListConfigHosts(const ConfigLocation& where, HostResolver& resolver);

struct ImportedProfile {
  std::string Alias;  // the alias, or the jump host as ProxyJump names it
  std::string ProfileID;
  std::string Name;
  bool JumpHost = false;  // made (or reused) as the jump host of another
};

struct SkippedHost {
  std::string Alias;
  std::string Reason;
};

struct ImportOutcome {
  std::vector<ImportedProfile> Created;
  std::vector<ImportedProfile> Reused;
  std::vector<SkippedHost> Skipped;
};

// Makes a profile of type for each alias, named after it: its key file with
// key authentication when the configuration names one, else the agent; its
// ProxyJump hops become jump-host profiles, each reusing a stored profile
// with the same host, port and user where there is one. An alias whose name
// a stored profile already has is skipped, never overwritten; a new jump
// host whose name is taken gets " (2)", " (3)"... Fails only when the
// configuration cannot be listed or the type is unknown.
common::Result<ImportOutcome> ImportConfigHosts(Store& store, const ConfigLocation& where, HostResolver& resolver,
                                                const std::vector<std::string>& aliases, std::string_view type);

}  // namespace profiles
