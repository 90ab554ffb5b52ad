// The credential store as other Windows programs see it: each secret is one
// generic credential of Credential Manager under a fixed target name, which
// secrets saved by an earlier version must keep being found by. Runs under
// Wine, whose Credential Manager keeps the credentials in the prefix's
// registry.
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "accounts.h"
#include "credentials/store.h"

namespace {

using credtest::freshAccount;

std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }
std::wstring targetOf(const std::string& account) { return L"Zevrin Connect:" + wide(account); }

struct Freed {
  void operator()(CREDENTIALW* c) const { CredFree(c); }
};

// The credential another program reads under target, or nothing.
std::unique_ptr<CREDENTIALW, Freed> readAsAnotherProgram(const std::wstring& target) {
  CREDENTIALW* cred = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    return nullptr;
  }
  return std::unique_ptr<CREDENTIALW, Freed>(cred);
}

// Saves a generic credential under target as another program would.
bool writeAsAnotherProgram(const std::wstring& target, const std::string& blob) {
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  std::wstring name = target;
  cred.TargetName = name.data();
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
  cred.CredentialBlob = blob.empty() ? nullptr : reinterpret_cast<LPBYTE>(const_cast<char*>(blob.data()));
  return CredWriteW(&cred, 0) != FALSE;
}

TEST(CredentialManager, ASecretIsOneGenericCredentialUnderItsTargetName) {
  auto store = credentials::NewOSStore();
  const std::string account = freshAccount();
  const std::string secret = "p\xc3\xa4ss w\xc3\xb6rd";
  ASSERT_TRUE(store->Set(account, secret));

  auto cred = readAsAnotherProgram(targetOf(account));
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(cred->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  ASSERT_NE(cred->UserName, nullptr);
  EXPECT_EQ(std::wstring(cred->UserName), wide(account));
  // The UTF-8 bytes, without a terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize), secret);
  EXPECT_TRUE(cred->Comment == nullptr || *cred->Comment == L'\0');
  EXPECT_TRUE(cred->TargetAlias == nullptr || *cred->TargetAlias == L'\0');
  EXPECT_EQ(cred->AttributeCount, 0u);

  // Replacing keeps one credential under the name.
  ASSERT_TRUE(store->Set(account, "second"));
  DWORD count = 0;
  CREDENTIALW** all = nullptr;
  std::wstring filter = targetOf(account);
  ASSERT_TRUE(CredEnumerateW(filter.c_str(), 0, &count, &all));
  EXPECT_EQ(count, 1u);
  CredFree(all);

  ASSERT_TRUE(store->Delete(account));
  EXPECT_FALSE(readAsAnotherProgram(targetOf(account)));
}

TEST(CredentialManager, CredentialsSavedByAnotherProgramAreFoundByTheirTargetName) {
  auto store = credentials::NewOSStore();
  const std::string account = freshAccount("passphrase");
  ASSERT_TRUE(writeAsAnotherProgram(targetOf(account), "from elsewhere"));
  EXPECT_EQ(*store->Get(account), "from elsewhere");
  EXPECT_TRUE(*store->Has(account));
  ASSERT_TRUE(store->Delete(account));
  EXPECT_FALSE(readAsAnotherProgram(targetOf(account)));

  // An empty blob is no secret to Get, though the credential exists.
  ASSERT_TRUE(writeAsAnotherProgram(targetOf(account), ""));
  auto empty = store->Get(account);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(credentials::IsNotFound(empty.error()));
  EXPECT_TRUE(*store->Has(account));
  ASSERT_TRUE(store->Delete(account));
  EXPECT_FALSE(*store->Has(account));
}

TEST(CredentialManager, AnAccountThatIsNotUtf8HasNoCredential) {
  auto store = credentials::NewOSStore();
  const std::string account = freshAccount() + "\xff";
  EXPECT_EQ(store->Set(account, "x").error().Message(),
            "could not save the secret in the operating system credential store");
  EXPECT_TRUE(credentials::IsNotFound(store->Get(account).error()));
  EXPECT_FALSE(*store->Has(account));
  EXPECT_TRUE(store->Delete(account));
}

}  // namespace
