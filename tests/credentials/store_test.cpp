// The credential store's contract, against the system store of the OS the
// test runs on: the test world's keyring on Linux, Credential Manager under
// Wine on Windows.
#include "credentials/store.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "accounts.h"

namespace {

using credtest::freshAccount;

const char kSaveFailed[] = "could not save the secret in the operating system credential store";

TEST(Unavailable, RefusesEverything) {
  credentials::Unavailable plain;
  EXPECT_EQ(plain.Set("a", "b").error().Message(), "credential storage is unavailable");
  EXPECT_EQ(plain.Get("a").error().Message(), "credential storage is unavailable");
  EXPECT_EQ(plain.Delete("a").error().Message(), "credential storage is unavailable");
  EXPECT_EQ(plain.Has("a").error().Message(), "credential storage is unavailable");

  struct Reason {};
  credentials::Unavailable given(common::Error::Typed(Reason{}, "keyring is gone"));
  auto got = given.Get("a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "keyring is gone");
  EXPECT_TRUE(got.error().Is<Reason>());
  EXPECT_EQ(given.Set("a", "b").error().Message(), "keyring is gone");
  EXPECT_EQ(given.Delete("a").error().Message(), "keyring is gone");
}

TEST(CheckReachable, TheSystemStoreAnswersAndAnUnavailableStoreGivesItsReason) {
  auto store = credentials::NewOSStore();
  common::Status s = credentials::CheckReachable(*store);
  EXPECT_TRUE(s) << s.error().Message();
  credentials::Unavailable none;
  common::Status refused = credentials::CheckReachable(none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "credential storage is unavailable");
}

TEST(NotFound, IsRecognisedThroughWrapping) {
  common::Error e = common::Wrap(credentials::NotFound(), "saved password");
  EXPECT_TRUE(credentials::IsNotFound(e));
  EXPECT_EQ(credentials::NotFound().Message(), "secret not found");
  EXPECT_FALSE(credentials::IsNotFound(common::Error("secret not found")));
  EXPECT_EQ(credentials::PasswordAccount("ab"), "profile/ab/password");
  EXPECT_EQ(credentials::PassphraseAccount("ab"), "profile/ab/passphrase");
}

TEST(OSStore, RoundTripReplaceAndDelete) {
  auto store = credentials::NewOSStore();
  std::string account = freshAccount();
  const std::string secret = "p\xc3\xa4ss w\xc3\xb6rd \"'$(x)\\\n\t";
  ASSERT_TRUE(store->Set(account, secret));
  auto got = store->Get(account);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, secret);

  ASSERT_TRUE(store->Set(account, "second"));
  EXPECT_EQ(*store->Get(account), "second");
  ASSERT_TRUE(store->Delete(account));
  auto gone = store->Get(account);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "secret not found");
  EXPECT_TRUE(credentials::IsNotFound(gone.error()));
}

TEST(OSStore, SizeLimitAndRefusals) {
  auto store = credentials::NewOSStore();
  std::string account = freshAccount("passphrase");
  std::string max(credentials::kMaxSecretBytes, 's');
  ASSERT_TRUE(store->Set(account, max));
  EXPECT_EQ(*store->Get(account), max);

  auto tooLong = store->Set(account, max + "s");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Message(), kSaveFailed);
  EXPECT_EQ(*store->Get(account), max);

  auto empty = store->Set(account, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "refusing to store an empty secret");
  EXPECT_EQ(*store->Get(account), max);

  for (const char* secret : {"", "x"}) {
    auto noAccount = store->Set("", secret);
    ASSERT_FALSE(noAccount);
    EXPECT_EQ(noAccount.error().Message(), "credential account is required");
  }
  ASSERT_TRUE(store->Delete(account));
}

TEST(OSStore, MissingSecretsAndExactAccounts) {
  auto store = credentials::NewOSStore();
  std::string account = freshAccount();
  auto never = store->Get(account);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().Message(), "secret not found");
  EXPECT_TRUE(store->Delete(account));
  EXPECT_TRUE(store->Delete(account));

  // Only the exact account matches.
  ASSERT_TRUE(store->Set(account, "mine"));
  EXPECT_TRUE(credentials::IsNotFound(store->Get(account + "x").error()));
  EXPECT_TRUE(credentials::IsNotFound(store->Get(account.substr(0, account.size() - 1)).error()));
  ASSERT_TRUE(store->Delete(account + "x"));
  EXPECT_EQ(*store->Get(account), "mine");
  ASSERT_TRUE(store->Delete(account));
}

TEST(OSStore, APasswordAndAPassphraseOfOneProfileAndTwoProfilesStayApart) {
  auto store = credentials::NewOSStore();
  const std::string password = freshAccount("password");
  const std::string id = password.substr(8, 32);
  const std::string passphrase = credentials::PassphraseAccount(id);
  const std::string other = freshAccount("password");
  ASSERT_TRUE(store->Set(password, "one"));
  ASSERT_TRUE(store->Set(passphrase, "two"));
  ASSERT_TRUE(store->Set(other, "three"));
  EXPECT_EQ(*store->Get(password), "one");
  EXPECT_EQ(*store->Get(passphrase), "two");
  EXPECT_EQ(*store->Get(other), "three");
  ASSERT_TRUE(store->Delete(password));
  EXPECT_EQ(*store->Get(passphrase), "two");
  EXPECT_EQ(*store->Get(other), "three");
  ASSERT_TRUE(store->Delete(passphrase));
  ASSERT_TRUE(store->Delete(other));
}

TEST(OSStore, HasFindsASavedSecretByItsExactAccount) {
  auto store = credentials::NewOSStore();
  std::string account = freshAccount();
  EXPECT_FALSE(*store->Has(account));
  ASSERT_TRUE(store->Set(account, "x"));
  EXPECT_TRUE(*store->Has(account));
  EXPECT_FALSE(*store->Has(account + "x"));
  EXPECT_FALSE(*store->Has(account.substr(0, account.size() - 1)));
  ASSERT_TRUE(store->Delete(account));
  EXPECT_FALSE(*store->Has(account));
}

TEST(OSStore, CallsFromManyThreads) {
  auto store = credentials::NewOSStore();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string account = freshAccount();
      for (int i = 0; i < 5; ++i) {
        std::string secret = "s" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(store->Set(account, secret));
        auto got = store->Get(account);
        EXPECT_TRUE(got && *got == secret);
      }
      EXPECT_TRUE(store->Delete(account));
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
