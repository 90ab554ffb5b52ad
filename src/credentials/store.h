// Saved SSH passwords and key passphrases, kept in the operating system's
// credential store (on Linux the desktop keyring, through the Secret Service)
// under the service name "Zevrin Connect" and an account text per secret,
// "profile/<id>/password" or "profile/<id>/passphrase". Secrets never reach an
// error text: every failure of the system store is one fixed sentence.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace credentials {

inline constexpr std::string_view kServiceName = "Zevrin Connect";
// The largest secret the store accepts, in bytes (the Windows Credential
// Manager's limit for a generic credential, kept on every system so that a
// secret saved on one is valid on all).
inline constexpr size_t kMaxSecretBytes = 2560;

// The record carried by the error of Get when no (or an empty) secret is
// saved for the account.
struct NotFoundError {};
common::Error NotFound();
inline bool IsNotFound(const common::Error& err) { return err.Is<NotFoundError>(); }

// The record carried by the error of Delete when the secret is there but
// locked away (the keyring's collection is locked): it stays saved.
struct LockedError {};

// The account texts of a profile's secrets.
std::string PasswordAccount(std::string_view profileID);
std::string PassphraseAccount(std::string_view profileID);

// A credential store. Implementations keep no state of their own and may be
// called from any number of threads at once.
class Store {
 public:
  virtual ~Store() = default;
  // Removes the account's secret; a secret that is not there is no error,
  // one that stays (for example in a locked keyring) is.
  virtual common::Status Delete(std::string_view account) = 0;
  // The account's secret, never empty; NotFound() when none is saved.
  virtual common::Result<std::string> Get(std::string_view account) = 0;
  // Whether a secret is saved for the account, found without reading it: a
  // saved but empty secret counts here, though Get reports it not found. A
  // secret that exists but cannot be read (only locked copies) is an error.
  virtual common::Result<bool> Has(std::string_view account) = 0;
  // Saves secret for account, replacing a saved one. Refuses an empty
  // account, an empty secret and one longer than kMaxSecretBytes.
  virtual common::Status Set(std::string_view account, std::string_view secret) = 0;
};

// Whether store answers at all, by looking up an account that no profile can
// have: "not found" means it answered. Any other error (no session bus, no
// keyring service, no answer in time) is returned. It never asks the user
// anything and unlocks nothing, and is as bounded in time as Get.
common::Status CheckReachable(Store& store);

// The store used when the system's store cannot be had: every operation fails
// with err, or with "credential storage is unavailable" when err is absent.
class Unavailable final : public Store {
 public:
  explicit Unavailable(std::optional<common::Error> err = std::nullopt) : Err(std::move(err)) {}
  common::Status Delete(std::string_view account) override;
  common::Result<std::string> Get(std::string_view account) override;
  common::Result<bool> Has(std::string_view account) override;
  common::Status Set(std::string_view account, std::string_view secret) override;

  std::optional<common::Error> Err;

 private:
  common::Error reason() const;
};

// The operating system's credential store. Every operation returns within a
// few seconds even when the store does not answer, and none ever asks the
// user anything (a locked keyring is a failure, not a prompt).
std::shared_ptr<Store> NewOSStore();

}  // namespace credentials
