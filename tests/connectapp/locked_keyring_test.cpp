// The core against a locked collection of the Secret Service: a case of
// Linux's keyring alone (Credential Manager has no locked state), so this
// file stays out of the Windows build.
#include <gtest/gtest.h>

#include <string>

#include "connectapp/core.h"
#include "core_fixture.h"
#include "credentials/store.h"
#include "support/keyring.h"

namespace {

using coretest::CoreTest;

// A collection of the test's own, locked: the secret is there but the
// keyring will not give it up, nor delete it, without the user.
TEST_F(CoreTest, ALockedKeyringKeepsItsSecretAndSaysSo) {
  const std::string kDeleteFailed = "could not delete the secret from the operating system credential store";
  std::string id = saved(backup()).ID;
  auto collection = support::KeyringCollection::Create();
  ASSERT_TRUE(collection) << collection.error().Message();
  ASSERT_TRUE((*collection)->Add(credentials::PasswordAccount(id), "locked-pw"));
  ASSERT_TRUE((*collection)->Lock());

  auto forgotInEditor = core->SaveProfile(*core->Profiles->Get(id), {.ClearPassword = true});
  ASSERT_FALSE(forgotInEditor);
  EXPECT_EQ(forgotInEditor.error().Message(), kDeleteFailed);
  auto forgotOnConnect = core->Connect(id, {.ClearPassword = true});
  ASSERT_TRUE(forgotOnConnect);
  EXPECT_FALSE(forgotOnConnect->OK);
  EXPECT_FALSE(forgotOnConnect->NeedsPassword);
  EXPECT_EQ(forgotOnConnect->Message, kDeleteFailed);
  common::Status deleted = core->DeleteProfile(id);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Message(), kDeleteFailed);
  EXPECT_EQ(core->ListProfiles().size(), 1u);

  ASSERT_TRUE((*collection)->Unlock());
  EXPECT_EQ(*core->Secrets->Get(credentials::PasswordAccount(id)), "locked-pw");
  ASSERT_TRUE(core->DeleteProfile(id));
  EXPECT_TRUE(credentials::IsNotFound(core->Secrets->Get(credentials::PasswordAccount(id)).error()));
}

}  // namespace
