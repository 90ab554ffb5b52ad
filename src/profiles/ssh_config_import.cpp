/*
 * Turns the hosts of an SSH configuration into stored profiles. ListConfigHosts resolves every
 * alias and notes why one cannot be imported; ImportConfigHosts makes that listing afresh and
 * hands the chosen hosts to an Importer one by one. For each host the Importer first works through
 * its ProxyJump, so that a hop has its stored ID before the profile that refers to it is saved.
 * Its outcome is both the result and the record of what this run has made. A host that fails is
 * noted as skipped and the rest go on, while hops already saved for it stay in the store.
 */
#include "profiles/ssh_config_import.h"

#include <algorithm>
#include <functional>

#include "common/text.h"
#include "platform/file.h"
#include "profiles/ssh_config_hosts.h"

namespace profiles {
namespace {

// The profile a resolved host becomes, before the store gives it an id.
Profile draftFor(const std::string& name, const ResolvedHost& h, std::string_view type) {
  Profile p;
  p.Name = name;
  p.Type = std::string(type);
  p.SSHHost = h.HostName;
  p.SSHPort = h.Port;
  p.Username = h.User;
  // An empty IdentityFile means the configuration named no key of its own, so the agent is used.
  p.AuthMethod = h.IdentityFile.empty() ? std::string(kAuthAgent) : std::string(kAuthPrivateKey);
  p.PrivateKeyPath = h.IdentityFile;
  ApplyDefaults(p);
  return p;
}

// Why a resolved host cannot become a profile, or "" when it can.
std::string unusable(const std::string& alias, const ResolvedHost& h) {
  if (!h.ProxyCommand.empty()) return std::string(kProxyCommandReason);
  // Only the form of ProxyJump is checked here. The hops are resolved during the import, so a host
  // listed as importable can still be skipped because of one of them.
  if (auto hops = ParseProxyJump(h.ProxyJump); !hops) return hops.error().Message();
  if (h.HostName.empty() || h.HostName.find_first_of(" \t/\\") != std::string::npos) {
    return "it resolves to no usable host name (" + common::Quote(h.HostName) + ")";
  }
  if (h.Port == 0) return "it resolves to no valid port";
  if (h.User.empty()) return "it resolves to no user name";
  // The listing is made before a type is known, so the draft is checked as a backup profile; Save
  // can still refuse the real one.
  if (auto s = Validate(draftFor(alias, h, kTypeBackup)); !s) return "it cannot become a connection: " + s.error().Message();
  return "";
}

// Host names match in any letter case, user names only exactly.
bool sameServer(const Profile& p, const ResolvedHost& h) {
  return common::EqualFold(p.SSHHost, h.HostName) && p.SSHPort == h.Port && p.Username == h.User;
}

// Keeps references to the store and the resolver, which must outlive it.
class Importer {
 public:
  Importer(Store& s, HostResolver& r, std::string_view t) : store(s), resolver(r), type(t) {}

  void importOne(const ConfigHost& host) {
    if (!host.Importable) return skip(host.Alias, host.Reason);
    // Made a moment ago as the jump host of another alias: it is there already.
    for (const ImportedProfile& made : outcome.Created) {
      if (!made.JumpHost || made.Name != host.Alias) continue;
      // If "db" jumps through "bastion" and both were chosen, "bastion" may already be stored when
      // its turn comes. It then stays listed once, as a jump host, and is not reported as skipped
      // for a taken name.
      if (auto p = store.Get(made.ProfileID); p && sameServer(*p, host.Settings)) return;
    }
    if (named(host.Alias)) return skip(host.Alias, "a connection named " + common::Quote(host.Alias) + " already exists");
    std::string jumpID;
    if (!host.Settings.ProxyJump.empty()) {
      // Runs before the host's own profile is saved, since JumpProfileID needs the ID of the last
      // hop.
      auto id = chain(host.Settings.ProxyJump, 0);
      if (!id) return skip(host.Alias, id.error().Message());
      jumpID = *id;
    }
    Profile p = draftFor(host.Alias, host.Settings, type);
    p.JumpProfileID = jumpID;
    auto saved = store.Save(p);
    if (!saved) return skip(host.Alias, saved.error().Message());
    outcome.Created.push_back({host.Alias, saved->ID, saved->Name, false});
  }

  ImportOutcome outcome;

 private:
  void skip(const std::string& alias, std::string reason) { outcome.Skipped.push_back({alias, std::move(reason)}); }

  // Asks the store anew on each call, so names saved earlier in the same run count as taken.
  bool named(const std::string& name) const {
    auto all = store.List();
    return std::any_of(all.begin(), all.end(), [&](const Profile& p) { return p.Name == name; });
  }

  // The id of the profile that the last hop of value becomes, each hop
  // reached through the one before it. A first hop with a ProxyJump of its
  // own is reached through that, as ssh would reach it.
  common::Result<std::string> chain(const std::string& value, int depth) {
    // depth counts how many ProxyJump settings were followed from one into the next. The limit
    // ends a loop such as a through b and b through a, and as the recursion comes before
    // jumpProfile, such a loop ends with none of its hops saved.
    if (depth >= kMaxJumpHosts) return common::Error("a connection can go through at most four jump hosts");
    auto hops = ParseProxyJump(value);
    if (!hops) return std::move(hops).error();
    std::string previous;
    for (size_t i = 0; i < hops->size(); ++i) {
      const JumpHop& hop = (*hops)[i];
      const std::string label = common::Quote(hop.Host);
      // The user and port written in the hop go along, so they take precedence over what the
      // configuration says for that host.
      auto resolved = resolver.Resolve(hop.Host, hop.User, hop.Port);
      if (!resolved) return common::Wrap(std::move(resolved).error(), "jump host " + label);
      if (!resolved->ProxyCommand.empty()) return common::Error("jump host " + label + ": " + std::string(kProxyCommandReason));
      // Later hops are reached through the one before, so their own ProxyJump is not followed. For
      // "a,b" where a itself jumps through c, c is made first, then a through c, then b through a,
      // and the ID of b is returned.
      if (i == 0 && !resolved->ProxyJump.empty()) {
        auto before = chain(resolved->ProxyJump, depth + 1);
        if (!before) return std::move(before).error();
        previous = *before;
      }
      auto id = jumpProfile(hop.Host, *resolved, previous);
      if (!id) return common::Wrap(std::move(id).error(), "jump host " + label);
      previous = *id;
    }
    // Empty when value holds no hops, which leaves the caller's profile without a jump host.
    return previous;
  }

  common::Result<std::string> jumpProfile(const std::string& name, const ResolvedHost& h, const std::string& via) {
    // The first stored profile for the same server is taken as it is; via is not applied to it, so
    // it keeps whatever jump host it has.
    for (const Profile& p : store.List()) {
      if (!sameServer(p, h)) continue;
      // Several hosts may share a jump host, so it is reported once, and not as reused when this
      // very run created it.
      if (std::none_of(outcome.Reused.begin(), outcome.Reused.end(), [&](auto& r) { return r.ProfileID == p.ID; }) &&
          std::none_of(outcome.Created.begin(), outcome.Created.end(), [&](auto& r) { return r.ProfileID == p.ID; })) {
        outcome.Reused.push_back({name, p.ID, p.Name, true});
      }
      return p.ID;
    }
    std::string unique = name;
    // No stored profile has this server by now, so a taken name belongs to a different one and the
    // new profile needs another name.
    for (int n = 2; named(unique); ++n) unique = name + " (" + std::to_string(n) + ")";
    Profile p = draftFor(unique, h, type);
    p.JumpProfileID = via;
    auto saved = store.Save(p);
    if (!saved) return std::move(saved).error();
    outcome.Created.push_back({name, saved->ID, saved->Name, true});
    return saved->ID;
  }

  Store& store;
  HostResolver& resolver;
  std::string type;
};

}  // namespace

ConfigListing ListConfigHosts(const ConfigLocation& where, HostResolver& resolver) {
  ConfigListing listing;
  listing.Path = where.Path;
  listing.Resolver = resolver.Kind();
  if (resolver.Kind() == ResolverKind::Libssh) {
    listing.Notice =
        "The ssh program was not found, so libssh read the configuration: Match blocks were not evaluated as "
        "OpenSSH would evaluate them.";
  }
  if (where.Path.empty()) {
    listing.Error = "There is no home folder, so there is no SSH configuration to read.";
    return listing;
  }
  auto aliases = ConfigHostAliases(where.Path, where.SSHDir, where.HomeDir);
  if (!aliases) {
    listing.Error = platform::IsNotExist(aliases.error())
                        ? "There is no SSH configuration file at " + common::Quote(where.Path) + "."
                        : "The SSH configuration could not be read: " + aliases.error().Message();
    return listing;
  }
  std::string firstFailure;
  // Starts false for a file without aliases, which gives an empty list and no error. One success
  // or one differing message makes it false for good.
  bool allFailedAlike = !aliases->empty();
  for (const std::string& alias : *aliases) {
    ConfigHost host;
    host.Alias = alias;
    auto resolved = resolver.Resolve(alias);
    if (!resolved) {
      host.Reason = resolved.error().Message();
      if (firstFailure.empty()) firstFailure = host.Reason;
      allFailedAlike = allFailedAlike && host.Reason == firstFailure;
    } else {
      allFailedAlike = false;
      host.Settings = std::move(*resolved);
      host.Reason = unusable(alias, host.Settings);
      host.Importable = host.Reason.empty();
    }
    listing.Hosts.push_back(std::move(host));
  }
  // One message for every alias is the configuration's own fault (a bad
  // keyword, an unreadable Include), said once instead of beside each host.
  if (allFailedAlike) {
    // The hosts stay in the listing with their reasons, but a set Error makes ImportConfigHosts
    // refuse the whole import.
    listing.Error = std::string(resolver.Kind() == ResolverKind::OpenSSH ? "ssh" : "libssh") +
                    " refused the SSH configuration: " + firstFailure;
  }
  return listing;
}

common::Result<ImportOutcome> ImportConfigHosts(Store& store, const ConfigLocation& where, HostResolver& resolver,
                                                const std::vector<std::string>& aliases, std::string_view type) {
  if (type != kTypeBackup && type != kTypePostgres) {
    return common::Error("connection type must be Zevrin Backup or PostgreSQL / PostGIS");
  }
  // The hosts are resolved again rather than taken from the page: the file
  // may have changed since the dialog listed it.
  ConfigListing listing = ListConfigHosts(where, resolver);
  if (!listing.Error.empty()) return common::Error(listing.Error);
  Importer importer(store, resolver, type);
  std::vector<std::string> done;
  for (const std::string& alias : aliases) {
    // A repeated alias would otherwise find the profile made for its first mention and be reported
    // as a taken name.
    if (std::find(done.begin(), done.end(), alias) != done.end()) continue;
    done.push_back(alias);
    auto it = std::find_if(listing.Hosts.begin(), listing.Hosts.end(), [&](const ConfigHost& h) { return h.Alias == alias; });
    if (it == listing.Hosts.end()) {
      importer.outcome.Skipped.push_back({alias, "it is not a host of the SSH configuration"});
      continue;
    }
    importer.importOne(*it);
  }
  return std::move(importer.outcome);
}

}  // namespace profiles
