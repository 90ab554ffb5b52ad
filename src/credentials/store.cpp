#include "credentials/store.h"

#include <utility>

namespace credentials {

common::Error NotFound() { return common::Error::Typed(NotFoundError{}, "secret not found"); }

std::string PasswordAccount(std::string_view profileID) { return "profile/" + std::string(profileID) + "/password"; }

std::string PassphraseAccount(std::string_view profileID) {
  return "profile/" + std::string(profileID) + "/passphrase";
}

common::Status CheckReachable(Store& store) {
  // Not of the form "profile/<id>/...", so never saved by this program.
  auto r = store.Get("reachability-check");
  if (r || IsNotFound(r.error())) return common::Ok();
  return std::move(r).error();
}

common::Error Unavailable::reason() const { return Err ? *Err : common::Error("credential storage is unavailable"); }

common::Status Unavailable::Delete(std::string_view) { return reason(); }
common::Result<std::string> Unavailable::Get(std::string_view) { return reason(); }
common::Result<bool> Unavailable::Has(std::string_view) { return reason(); }
common::Status Unavailable::Set(std::string_view, std::string_view) { return reason(); }

}  // namespace credentials
