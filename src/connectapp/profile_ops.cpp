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
  // The secrets themselves are not read: the screen asks every second.
  auto has = [this](const std::string& account) {
    auto r = Secrets->Has(account);
    return r.ok() && *r;
  };
  v.HasSavedPassword = has(credentials::PasswordAccount(profile.ID));
  v.HasSavedPassphrase = has(credentials::PassphraseAccount(profile.ID));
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
  const bool isNew = profile.ID.empty();
  auto saved = Profiles->Save(std::move(profile));
  if (!saved) return std::move(saved).error();
  if (auto s = storeSecrets(saved->ID, input); !s) {
    // A failed save answers no view, so the page never learns a new
    // profile's id and would add another copy on every retry: a new profile
    // is taken back with whatever secret got stored under its id. An
    // existing one keeps its changes; the page still has its id.
    if (isNew) {
      (void)Secrets->Delete(credentials::PasswordAccount(saved->ID));
      (void)Secrets->Delete(credentials::PassphraseAccount(saved->ID));
      if (auto undone = Profiles->Delete(saved->ID); !undone) {
        logf("could not take back new profile %s: %s", saved->ID, undone.error());
      }
    }
    return std::move(s).error();
  }
  logf("saved profile %s (%s)", saved->ID, saved->Name);
  return view(*saved);
}

common::Status Core::DeleteProfile(const std::string& id) {
  // A jump host in use stays whole: its tunnel and its saved secrets too.
  if (auto s = Profiles->CheckDeletable(id); !s) return s;
  // The manager's Stop cannot fail: it waits until the tunnel has wound down.
  Tunnels->Stop(id);
  // A store that cannot be reached must not keep the profile alive; but a
  // secret that is there and locked would outlive its profile unseen, so the
  // user is told and can unlock the keyring and delete again.
  for (const std::string& account : {credentials::PasswordAccount(id), credentials::PassphraseAccount(id)}) {
    if (auto s = Secrets->Delete(account); !s && s.error().Is<credentials::LockedError>()) return s;
  }
  if (auto s = Profiles->Delete(id); !s) return s;
  if (Places) Places->Forget(id);
  logf("deleted profile %s", id);
  return common::Ok();
}

}  // namespace connectapp
