#include "connectapp/core.h"
#include "platform/process.h"

namespace connectapp {
namespace {

// A resolver made afresh for each call: ssh may have been installed or
// removed, and the configuration changed, since the last one.
profiles::HostResolver resolverFor(const profiles::ConfigLocation& where) {
  return profiles::HostResolver(where, platform::FindProgram("ssh"));
}

}  // namespace

profiles::ConfigListing Core::ListSSHConfigHosts() {
  const profiles::ConfigLocation where = profiles::DefaultConfigLocation();
  auto resolver = resolverFor(where);
  return profiles::ListConfigHosts(where, resolver);
}

common::Result<profiles::ImportOutcome> Core::ImportSSHConfigHosts(const std::vector<std::string>& aliases,
                                                                   const std::string& type) {
  const profiles::ConfigLocation where = profiles::DefaultConfigLocation();
  auto resolver = resolverFor(where);
  auto out = profiles::ImportConfigHosts(*Profiles, where, resolver, aliases, type);
  if (!out) return std::move(out).error();
  for (const auto& p : out->Created) logf("imported profile %s (%s) from the SSH configuration", p.ProfileID, p.Name);
  for (const auto& s : out->Skipped) logf("did not import %s from the SSH configuration: %s", s.Alias, s.Reason);
  return out;
}

}  // namespace connectapp
