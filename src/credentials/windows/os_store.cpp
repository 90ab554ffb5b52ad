// The Windows Credential Manager as the system's credential store. Each
// secret is one generic credential of the logged-on user whose target name is
// "Zevrin Connect:" followed by the account text and whose user name is the
// account itself; the blob holds the secret's UTF-8 bytes without a
// terminator. The account names the profile and the kind of secret
// ("profile/<id>/password"), so the target names of two profiles, or of a
// profile's password and passphrase, never meet, as the service and account
// attributes keep them apart in the Linux keyring.
//
// The calls are local and answer at once: there is no session bus to wait
// on, and Credential Manager never prompts for a generic credential.
#include <windows.h>
#include <wincred.h>

#include <memory>
#include <string>

#include "credentials/store.h"
#include "platform/windows/text.h"

namespace credentials {
namespace {

constexpr const char* kSaveFailed = "could not save the secret in the operating system credential store";
constexpr const char* kReadFailed = "could not read the operating system credential store";
constexpr const char* kDeleteFailed = "could not delete the secret from the operating system credential store";

// kMaxSecretBytes is this store's own limit: Windows' wincred.h defines
// CRED_MAX_CREDENTIAL_BLOB_SIZE as five times 512 bytes. mingw-w64's header
// still carries the old 512, so the constant is not compared with it here.

// A credential read by CredReadW. Its blob is wiped before Credential
// Manager's copy is freed, so the secret does not linger in freed memory.
struct CredentialFree {
  void operator()(CREDENTIALW* cred) const {
    if (cred->CredentialBlob != nullptr && cred->CredentialBlobSize > 0) {
      SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
    }
    CredFree(cred);
  }
};
using Credential = std::unique_ptr<CREDENTIALW, CredentialFree>;

// The credential's target name for account. An account that is not UTF-8
// (or holds a NUL) has no target name: nothing can ever be saved under it.
common::Result<std::wstring> targetName(std::string_view account) {
  return platform::win::Widen(std::string(kServiceName) + ":" + std::string(account));
}

// What one read found: the credential, nothing, or a failure of the store.
enum class Lookup { Found, Missing, Failed };

Lookup read(std::string_view account, Credential& out) {
  auto target = targetName(account);
  if (!target) return Lookup::Missing;
  CREDENTIALW* cred = nullptr;
  if (!CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    // ERROR_NOT_FOUND (1168) is the only answer that means "no such
    // credential"; anything else (no profile loaded, a damaged vault) is a
    // store that could not say.
    return GetLastError() == ERROR_NOT_FOUND ? Lookup::Missing : Lookup::Failed;
  }
  out.reset(cred);
  return Lookup::Found;
}

class OSStore final : public Store {
 public:
  common::Status Set(std::string_view account, std::string_view secret) override {
    if (account.empty()) return common::Error("credential account is required");
    if (secret.empty()) return common::Error("refusing to store an empty secret");
    if (secret.size() > kMaxSecretBytes) return common::Error(kSaveFailed);
    auto target = targetName(account);
    auto user = platform::win::Widen(account);
    if (!target || !user) return common::Error(kSaveFailed);

    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target->data();
    cred.UserName = user->data();
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    cred.CredentialBlobSize = static_cast<DWORD>(secret.size());
    // CredWriteW only reads the blob; pointing it at the caller's bytes
    // leaves no copy of the secret here to wipe.
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
    // Flags 0: a credential of the same target name and type is replaced.
    if (!CredWriteW(&cred, 0)) return common::Error(kSaveFailed);
    return common::Ok();
  }

  common::Result<std::string> Get(std::string_view account) override {
    Credential cred;
    switch (read(account, cred)) {
      case Lookup::Missing:
        return NotFound();
      case Lookup::Failed:
        return common::Error(kReadFailed);
      case Lookup::Found:
        break;
    }
    // Another program may have saved the target with an empty blob.
    if (cred->CredentialBlob == nullptr || cred->CredentialBlobSize == 0) return NotFound();
    return std::string(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
  }

  common::Result<bool> Has(std::string_view account) override {
    // Credential Manager has no lookup that leaves the blob behind; the
    // copy it hands over is wiped when cred goes.
    Credential cred;
    switch (read(account, cred)) {
      case Lookup::Missing:
        return false;
      case Lookup::Failed:
        return common::Error(kReadFailed);
      case Lookup::Found:
        break;
    }
    return true;
  }

  common::Status Delete(std::string_view account) override {
    auto target = targetName(account);
    if (!target) return common::Ok();
    if (!CredDeleteW(target->c_str(), CRED_TYPE_GENERIC, 0) && GetLastError() != ERROR_NOT_FOUND) {
      return common::Error(kDeleteFailed);
    }
    return common::Ok();
  }
};

}  // namespace

std::shared_ptr<Store> NewOSStore() { return std::make_shared<OSStore>(); }

}  // namespace credentials
