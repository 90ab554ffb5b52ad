/*
 * Turns the core's records into JSON objects for the page and parses SecretInput, the record that
 * travels the other way. Each ToJSON fills an ordered object, so keys come out in the order of
 * assignment, and both connect results get their prompt keys from putPrompt, flat beside their
 * own. SecretInputFromJSON starts from the defaults, overwrites a field only when its key holds
 * the right type, and stops at the first wrong one. No state is kept between calls.
 */
#include "connectapp/records.h"
#include "common/text.h"

#include "files/paths.h"
#include "profiles/profile_json.h"

namespace connectapp {
namespace {

}  // namespace

nlohmann::ordered_json ToJSON(const ProfileView& v) {
  nlohmann::ordered_json j;
  j["profile"] = profiles::ToJSON(v.Profile);
  j["hasSavedPassword"] = v.HasSavedPassword;
  j["hasSavedPassphrase"] = v.HasSavedPassphrase;
  j["status"] = tunnel::ToJSON(v.Status);
  return j;
}

// The typed password and passphrase go into the result in clear text, so it needs the same care as
// the record. The keys match those SecretInputFromJSON looks up; renaming one means changing both.
nlohmann::ordered_json ToJSON(const SecretInput& in) {
  nlohmann::ordered_json j;
  j["password"] = in.Password;
  j["passphrase"] = in.Passphrase;
  j["savePassword"] = in.SavePassword;
  j["savePassphrase"] = in.SavePassphrase;
  j["clearPassword"] = in.ClearPassword;
  j["clearPassphrase"] = in.ClearPassphrase;
  j["forProfileId"] = in.ForProfileID;
  return j;
}

namespace {

void putPrompt(nlohmann::ordered_json& j, const ConnectPrompt& p) {
  j["needsHostApproval"] = p.NeedsHostApproval;
  j["hostKeyChanged"] = p.HostKeyChanged;
  j["needsPassword"] = p.NeedsPassword;
  j["needsPassphrase"] = p.NeedsPassphrase;
  j["keyType"] = p.KeyType;
  j["fingerprint"] = p.Fingerprint;
  j["expectedFingerprint"] = p.ExpectedFingerprint;
  j["message"] = p.Message;
  j["promptProfileId"] = p.PromptProfileID;
}

}  // namespace

nlohmann::ordered_json ToJSON(const ConnectResult& r) {
  nlohmann::ordered_json j;
  j["ok"] = r.OK;
  j["status"] = tunnel::ToJSON(r.Status);
  putPrompt(j, r);
  return j;
}

nlohmann::ordered_json ToJSON(const ConnectionDetails& d) {
  nlohmann::ordered_json j;
  j["host"] = d.Host;
  j["port"] = d.Port;
  j["text"] = d.Text;
  return j;
}

nlohmann::ordered_json ToJSON(const CredentialStoreStatus& s) {
  nlohmann::ordered_json j;
  j["available"] = s.Available;
  j["message"] = s.Message;
  return j;
}

nlohmann::ordered_json ToJSON(const FileConnectResult& r) {
  nlohmann::ordered_json j;
  j["ok"] = r.OK;
  j["profileId"] = r.ProfileID;
  // A path argument, which the page hands back to list the home folder.
  j["remotePath"] = files::toPathArg(r.RemotePath, files::Side::Remote);
  putPrompt(j, r);
  return j;
}

common::Result<SecretInput> SecretInputFromJSON(const nlohmann::json& value) {
  SecretInput in;
  if (value.is_null()) return in;
  if (!value.is_object()) return common::Error("secret input must be a JSON object");
  // Pairing each key with a pointer to member lets one loop per value type do the checking, so a
  // new text or flag needs only a table row.
  struct Text {
    const char* key;
    std::string SecretInput::*field;
  };
  struct Flag {
    const char* key;
    bool SecretInput::*field;
  };
  const Text texts[] = {{"password", &SecretInput::Password},
                        {"passphrase", &SecretInput::Passphrase},
                        {"forProfileId", &SecretInput::ForProfileID}};
  const Flag flags[] = {{"savePassword", &SecretInput::SavePassword},
                        {"savePassphrase", &SecretInput::SavePassphrase},
                        {"clearPassword", &SecretInput::ClearPassword},
                        {"clearPassphrase", &SecretInput::ClearPassphrase}};
  // An exact spelling wins over another letter case of the same key.
  auto lookup = [&value](const char* key) -> const nlohmann::json* {
    if (auto it = value.find(key); it != value.end()) return &*it;
    // Reached only without an exact match. Members are visited in sorted key order and upper case
    // sorts first, so with both "PASSWORD" and "Password" present, "PASSWORD" is taken.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (common::EqualFold(it.key(), key)) return &*it;
    }
    return nullptr;
  };
  for (const Text& t : texts) {
    const nlohmann::json* v = lookup(t.key);
    // A null under the exact spelling still ends the lookup: {"password": null, "Password": "x"}
    // leaves Password empty.
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return common::Error(std::string("secret input field ") + t.key + " must be a text");
    in.*t.field = v->get<std::string>();
  }
  for (const Flag& f : flags) {
    const nlohmann::json* v = lookup(f.key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_boolean()) return common::Error(std::string("secret input field ") + f.key + " must be true or false");
    in.*f.field = v->get<bool>();
  }
  return in;
}

}  // namespace connectapp
