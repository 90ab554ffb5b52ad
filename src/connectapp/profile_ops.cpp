#include "connectapp/core.h"

namespace connectapp {

std::vector<ProfileView> Core::ListProfiles() {
  std::vector<ProfileView> views;
  for (const profiles::Profile& p : Profiles->List()) views.push_back(view(p));
  return views;
}

ProfileView Core::view(const profiles::Profile& profile) {
  ProfileView v;
  v.Profile = profile;
  // Any failure of the store, not only "not found", counts as not saved.
  v.HasSavedPassword = Secrets->Get(credentials::PasswordAccount(profile.ID)).ok();
  v.HasSavedPassphrase = Secrets->Get(credentials::PassphraseAccount(profile.ID)).ok();
  v.Status = endpoint(profile);
  return v;
}

tunnel::Status Core::endpoint(const profiles::Profile& profile) const {
  tunnel::Status s = Tunnels->StatusOf(profile.ID);
  if (s.ProfileID.empty()) s.ProfileID = profile.ID;
  if (s.EndpointHost.empty()) s.EndpointHost = "127.0.0.1";
  if (s.EndpointPort == 0) s.EndpointPort = profile.LocalPort;
  if (s.State.empty()) {
    s.State = tunnel::state::Disconnected;
    s.Message = "Disconnected.";
  }
  return s;
}

common::Status Core::storeSecrets(const std::string& id, const SecretInput& input) {
  if (input.ClearPassword) {
    if (auto s = Secrets->Delete(credentials::PasswordAccount(id)); !s) return s;
  }
  if (input.ClearPassphrase) {
    if (auto s = Secrets->Delete(credentials::PassphraseAccount(id)); !s) return s;
  }
  if (!input.Password.empty() && input.SavePassword) {
    if (auto s = Secrets->Set(credentials::PasswordAccount(id), input.Password); !s) return s;
  }
  if (!input.Passphrase.empty() && input.SavePassphrase) {
    if (auto s = Secrets->Set(credentials::PassphraseAccount(id), input.Passphrase); !s) return s;
  }
  return common::Ok();
}

common::Result<ProfileView> Core::SaveProfile(profiles::Profile profile, const SecretInput& input) {
  auto saved = Profiles->Save(std::move(profile));
  if (!saved) return std::move(saved).error();
  // The profile stays saved when its secrets cannot be; the next save with
  // the id it now has updates it.
  if (auto s = storeSecrets(saved->ID, input); !s) return std::move(s).error();
  logf("saved profile %s (%s)", saved->ID, saved->Name);
  return view(*saved);
}

common::Status Core::DeleteProfile(const std::string& id) {
  // The manager's Stop cannot fail: it waits until the tunnel has wound down.
  Tunnels->Stop(id);
  // A secret that cannot be deleted must not keep the profile alive.
  (void)Secrets->Delete(credentials::PasswordAccount(id));
  (void)Secrets->Delete(credentials::PassphraseAccount(id));
  if (auto s = Profiles->Delete(id); !s) return s;
  logf("deleted profile %s", id);
  return common::Ok();
}

}  // namespace connectapp
