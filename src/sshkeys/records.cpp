/*
 * Copies each key record into a JSON object whose keys keep the order assigned here; empty fields
 * are written too, and of the private key only its path.
 */
#include "sshkeys/records.h"

namespace sshkeys {

nlohmann::ordered_json ToJSON(const Result& r) {
  nlohmann::ordered_json j;
  j["name"] = r.Name;
  j["privateKeyPath"] = r.PrivateKeyPath;
  j["publicKeyPath"] = r.PublicKeyPath;
  j["publicKey"] = r.PublicKey;
  j["fingerprint"] = r.Fingerprint;
  return j;
}

nlohmann::ordered_json ToJSON(const PublicKeyInfo& info) {
  nlohmann::ordered_json j;
  j["found"] = info.Found;
  j["publicKey"] = info.PublicKey;
  j["path"] = info.Path;
  j["fingerprint"] = info.Fingerprint;
  j["message"] = info.Message;
  return j;
}

}  // namespace sshkeys
