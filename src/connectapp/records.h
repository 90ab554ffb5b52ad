// The records the application core exchanges with the UI, with the JSON keys
// the page reads and writes. Typed secrets arrive in SecretInput and go no
// further than the secret store and one SSH configuration.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "profiles/profile.h"
#include "profiles/ssh_config_import.h"
#include "tunnel/config.h"

namespace connectapp {

// A stored profile as the connections screen shows it.
struct ProfileView {
  profiles::Profile Profile;
  bool HasSavedPassword = false;
  bool HasSavedPassphrase = false;
  tunnel::Status Status;
};

// Secrets typed with a save or connect request, and what to do with saved ones.
struct SecretInput {
  std::string Password;
  std::string Passphrase;
  bool SavePassword = false;
  bool SavePassphrase = false;
  bool ClearPassword = false;
  bool ClearPassphrase = false;
  // The profile the typed secrets are for: a jump host on the way to the
  // profile being connected, when the last prompt was about it; "" for the
  // profile itself.
  std::string ForProfileID;
};

// What the user must do next after a connect attempt: approve a host key,
// look at a changed one, or give a password or passphrase. Shared by the
// tunnel's and the file manager's connect results.
struct ConnectPrompt {
  bool NeedsHostApproval = false;
  bool HostKeyChanged = false;
  bool NeedsPassword = false;
  bool NeedsPassphrase = false;
  std::string KeyType;
  std::string Fingerprint;
  std::string ExpectedFingerprint;
  std::string Message;
  // The profile the prompt is about: the one being connected or one of its
  // jump hosts. Host-key approval and typed secrets go to this profile.
  std::string PromptProfileID;
};

// The outcome of a connect request and what the user must do next.
struct ConnectResult : ConnectPrompt {
  bool OK = false;
  tunnel::Status Status;
};

// The outcome of opening the file manager's session and what the user must
// do next.
struct FileConnectResult : ConnectPrompt {
  bool OK = false;
  std::string ProfileID;
  std::string RemotePath;
};

// Where database tools reach a PostgreSQL profile's tunnel.
struct ConnectionDetails {
  std::string Host;
  long long Port = 0;
  std::string Text;
};

// What the window shows when saved secrets cannot be had.
inline constexpr const char* kNoCredentialStore =
    "No credential store is reachable: passwords and passphrases can be typed but not saved.";

// Whether the credential store answered the check made at start-up; Message
// is kNoCredentialStore when it did not, "" when it did.
struct CredentialStoreStatus {
  bool Available = false;
  std::string Message;
};

nlohmann::ordered_json ToJSON(const ProfileView& v);
nlohmann::ordered_json ToJSON(const SecretInput& in);
nlohmann::ordered_json ToJSON(const ConnectResult& r);
nlohmann::ordered_json ToJSON(const ConnectionDetails& d);
nlohmann::ordered_json ToJSON(const FileConnectResult& r);
nlohmann::ordered_json ToJSON(const CredentialStoreStatus& s);
// The import dialog's records: {"path", "resolver", "notice", "error",
// "hosts": [{"alias", "hostName", "port", "user", "identityFile",
// "proxyJump", "proxyCommand" (true or false), "importable", "reason"}]} and {"created",
// "reused": [{"alias", "profileId", "name", "jumpHost"}], "skipped":
// [{"alias", "reason"}]}.
nlohmann::ordered_json ToJSON(const profiles::ConfigListing& l);
nlohmann::ordered_json ToJSON(const profiles::ImportOutcome& o);

// Reads keys in any letter case; missing or null keys stay empty or false,
// unknown keys are ignored. Fails when value is neither an object nor null or
// a known key holds the wrong type; the error never quotes a value.
common::Result<SecretInput> SecretInputFromJSON(const nlohmann::json& value);

}  // namespace connectapp
