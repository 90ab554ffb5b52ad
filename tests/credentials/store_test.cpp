#include "credentials/store.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/random.h"
#include "support/keyring.h"

extern char** environ;

namespace {

const char kSaveFailed[] = "could not save the secret in the operating system credential store";

// Every case uses accounts of its own: the cases share one keyring and may
// run at the same time.
std::string freshAccount(const char* kind = "password") {
  auto id = platform::RandomHex(16);
  EXPECT_TRUE(id);
  return "profile/" + *id + "/" + kind;
}

// Runs secret-tool with args, feeding input on its standard input; returns its
// standard output, or nullopt when it failed.
std::optional<std::string> secretTool(std::vector<std::string> args, const std::string& input = "") {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  args.insert(args.begin(), "secret-tool");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "secret-tool", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (rc != 0) return std::nullopt;
  if (!input.empty()) {
    EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  }
  close(in[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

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

TEST(CheckReachable, TheRunningKeyringAnswersAndAnUnavailableStoreGivesItsReason) {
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

  // Other programs see the same item under the service and account.
  auto seen = secretTool({"lookup", "service", "Zevrin Connect", "account", account});
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, secret);
  auto listed = secretTool({"search", "service", "Zevrin Connect", "account", account});
  ASSERT_TRUE(listed);

  ASSERT_TRUE(store->Set(account, "second"));
  EXPECT_EQ(*store->Get(account), "second");
  ASSERT_TRUE(store->Delete(account));
  auto gone = store->Get(account);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "secret not found");
  EXPECT_TRUE(credentials::IsNotFound(gone.error()));
  EXPECT_FALSE(secretTool({"lookup", "service", "Zevrin Connect", "account", account}));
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

TEST(OSStore, MissingSecrets) {
  auto store = credentials::NewOSStore();
  std::string account = freshAccount();
  auto never = store->Get(account);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().Message(), "secret not found");
  EXPECT_TRUE(store->Delete(account));
  EXPECT_TRUE(store->Delete(account));

  // An empty secret saved by another program counts as no secret.
  ASSERT_TRUE(secretTool({"store", "--label=other program", "service", "Zevrin Connect", "account", account}));
  ASSERT_EQ(secretTool({"lookup", "service", "Zevrin Connect", "account", account}), std::optional<std::string>(""));
  auto empty = store->Get(account);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(credentials::IsNotFound(empty.error()));
  ASSERT_TRUE(store->Delete(account));
  EXPECT_FALSE(secretTool({"lookup", "service", "Zevrin Connect", "account", account}));

  // Only the exact account matches.
  ASSERT_TRUE(store->Set(account, "mine"));
  EXPECT_TRUE(credentials::IsNotFound(store->Get(account + "x").error()));
  EXPECT_TRUE(credentials::IsNotFound(store->Get(account.substr(0, account.size() - 1)).error()));
  ASSERT_TRUE(store->Delete(account + "x"));
  EXPECT_EQ(*store->Get(account), "mine");
  ASSERT_TRUE(store->Delete(account));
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

// The secret lives in a collection of the test's own, which it locks: the
// default collection stays open for the cases running beside it.
TEST(OSStore, ASecretInALockedCollectionIsNotDeletedAndTheDeleteSaysSo) {
  auto store = credentials::NewOSStore();
  auto collection = support::KeyringCollection::Create();
  ASSERT_TRUE(collection) << collection.error().Message();
  std::string account = freshAccount();
  ASSERT_TRUE((*collection)->Add(account, "kept"));
  EXPECT_EQ(*store->Get(account), "kept");
  EXPECT_TRUE(*store->Has(account));
  ASSERT_TRUE((*collection)->Lock());

  common::Status deleted = store->Delete(account);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Message(), "could not delete the secret from the operating system credential store");
  EXPECT_TRUE(deleted.error().Is<credentials::LockedError>());
  for (auto read : {store->Has(account).ok(), store->Get(account).ok()}) EXPECT_FALSE(read);
  EXPECT_EQ(store->Has(account).error().Message(), "could not read the operating system credential store");

  ASSERT_TRUE((*collection)->Unlock());
  EXPECT_EQ(*store->Get(account), "kept");
  ASSERT_TRUE(store->Delete(account));
  EXPECT_TRUE(credentials::IsNotFound(store->Get(account).error()));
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
