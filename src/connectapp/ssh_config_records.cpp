/*
 * Builds the import dialog's JSON from a listing of SSH configuration hosts and from an import's
 * outcome. Both functions fill their arrays first and then move or place them in the outer object,
 * whose keys keep the order of assignment.
 */
#include "connectapp/records.h"

namespace connectapp {

nlohmann::ordered_json ToJSON(const profiles::ConfigListing& l) {
  // An explicit array makes an empty host list come out as [] rather than null.
  nlohmann::ordered_json hosts = nlohmann::ordered_json::array();
  for (const profiles::ConfigHost& h : l.Hosts) {
    nlohmann::ordered_json j;
    j["alias"] = h.Alias;
    j["hostName"] = h.Settings.HostName;
    j["port"] = h.Settings.Port;
    j["user"] = h.Settings.User;
    j["identityFile"] = h.Settings.IdentityFile;
    j["proxyJump"] = h.Settings.ProxyJump;
    // Whether there is one, not its text: a command line may hold a secret.
    j["proxyCommand"] = !h.Settings.ProxyCommand.empty();
    j["importable"] = h.Importable;
    j["reason"] = h.Reason;
    hosts.push_back(std::move(j));
  }
  nlohmann::ordered_json j;
  j["path"] = l.Path;
  j["resolver"] = profiles::ResolverName(l.Resolver);
  j["notice"] = l.Notice;
  j["error"] = l.Error;
  j["hosts"] = std::move(hosts);
  return j;
}

nlohmann::ordered_json ToJSON(const profiles::ImportOutcome& o) {
  // Shared by created and reused, so their entries have the same shape.
  auto made = [](const std::vector<profiles::ImportedProfile>& list) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& p : list) {
      // Each inner pair begins with a string, so the library builds an object here, not nested
      // arrays.
      a.push_back({{"alias", p.Alias}, {"profileId", p.ProfileID}, {"name", p.Name}, {"jumpHost", p.JumpHost}});
    }
    return a;
  };
  nlohmann::ordered_json skipped = nlohmann::ordered_json::array();
  for (const auto& s : o.Skipped) skipped.push_back({{"alias", s.Alias}, {"reason", s.Reason}});
  nlohmann::ordered_json j;
  j["created"] = made(o.Created);
  j["reused"] = made(o.Reused);
  j["skipped"] = std::move(skipped);
  return j;
}

}  // namespace connectapp
