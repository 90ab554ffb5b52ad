// The SSH settings one connect request dials with, the same for a tunnel
// and the file manager: the profile's own and, when it is reached through
// jump hosts, each jump host's, every hop with its own secrets and its own
// host key. What the user must give or approve is asked for one hop at a
// time, naming the hop.
#include <algorithm>

#include "common/text.h"
#include "connectapp/core.h"
#include "sshclient/errors.h"

namespace connectapp {
namespace {

// How a prompt or failure about a jump host names it.
std::string aboutJump(const profiles::Profile& hop, const std::string& text) {
  return "Jump host " + common::Quote(hop.Name) + ": " + text;
}

}  // namespace

std::variant<Core::DialPlan, ConnectResult> Core::plan(const profiles::Profile& profile, const SecretInput& input) {
  ConnectResult stop;
  stop.Status = endpoint(profile);
  auto chain = Profiles->JumpChainOf(profile);
  if (!chain) {
    stop.Message = chain.error().Message();
    return stop;
  }
  // Typed secrets belong to the hop the last prompt was about.
  const std::string forID = input.ForProfileID.empty() ? profile.ID : input.ForProfileID;
  if (forID != profile.ID &&
      std::none_of(chain->begin(), chain->end(), [&](const profiles::Profile& h) { return h.ID == forID; })) {
    stop.Message = "the secret was typed for a connection that is not on the way to this one";
    return stop;
  }
  // Secrets are saved before the attempt and stay saved when it fails.
  if (auto s = storeSecrets(forID, input); !s) {
    stop.Message = s.error().Message();
    return stop;
  }
  auto check = Hosts->ForDial();
  if (!check) {
    stop.Message = check.error().Message();
    return stop;
  }

  DialPlan out;
  out.Hops = std::move(*chain);
  std::shared_ptr<const sshclient::Config> via;
  auto add = [&](const profiles::Profile& hop) -> std::optional<ConnectResult> {
    auto resolved = resolve(hop.ID == forID ? input : SecretInput{}, hop);
    if (auto* ask = std::get_if<ConnectResult>(&resolved)) {
      ask->Status = endpoint(profile);
      ask->PromptProfileID = hop.ID;
      if (hop.ID != profile.ID) ask->Message = aboutJump(hop, ask->Message);
      return std::move(*ask);
    }
    const ResolvedSecrets& secrets = std::get<ResolvedSecrets>(resolved);
    out.Secrets.push_back(secrets.password);
    out.Secrets.push_back(secrets.passphrase);
    sshclient::Config c = sshConfig(hop, secrets, *check);
    c.Label = hop.Name;
    c.Tag = hop.ID;
    c.Jump = std::move(via);
    via = std::make_shared<const sshclient::Config>(std::move(c));
    return std::nullopt;
  };
  for (const profiles::Profile& hop : out.Hops) {
    if (auto ask = add(hop)) return std::move(*ask);
  }
  if (auto ask = add(profile)) return std::move(*ask);
  out.SSH = *via;
  return out;
}

ConnectResult Core::failed(const common::Error& err, const tunnel::Status& status, const profiles::Profile& profile,
                           const DialPlan& plan) {
  const profiles::Profile* about = &profile;
  if (const auto* jump = err.Find<sshclient::JumpHostError>()) {
    for (const profiles::Profile& hop : plan.Hops) {
      if (hop.ID == jump->tag) about = &hop;
    }
  }
  ConnectResult r = failed(err, status, *about, plan.Secrets);
  r.PromptProfileID = about->ID;
  const bool prompt = r.NeedsHostApproval || r.HostKeyChanged || r.NeedsPassword || r.NeedsPassphrase;
  // A jump host's other failures carry its name in their text already.
  if (about != &profile && prompt) r.Message = aboutJump(*about, r.Message);
  if (about == &profile && !plan.Hops.empty()) r.Message += " (via " + plan.Hops.back().Name + ")";
  return r;
}

}  // namespace connectapp
