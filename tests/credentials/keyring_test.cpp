// The credential store as other programs of the Linux desktop see it: the
// same items through secret-tool, and a secret whose keyring collection is
// locked.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "accounts.h"
#include "credentials/store.h"
#include "support/keyring.h"

extern char** environ;

namespace {

using credtest::freshAccount;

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

TEST(Keyring, OtherProgramsSeeTheSameItem) {
  auto store = credentials::NewOSStore();
  std::string account = freshAccount();
  const std::string secret = "p\xc3\xa4ss w\xc3\xb6rd \"'$(x)\\\n\t";
  ASSERT_TRUE(store->Set(account, secret));
  auto seen = secretTool({"lookup", "service", "Zevrin Connect", "account", account});
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, secret);
  auto listed = secretTool({"search", "service", "Zevrin Connect", "account", account});
  ASSERT_TRUE(listed);
  ASSERT_TRUE(store->Delete(account));
  EXPECT_FALSE(secretTool({"lookup", "service", "Zevrin Connect", "account", account}));
}

TEST(Keyring, AnEmptySecretSavedByAnotherProgramCountsAsNone) {
  auto store = credentials::NewOSStore();
  std::string account = freshAccount();
  ASSERT_TRUE(secretTool({"store", "--label=other program", "service", "Zevrin Connect", "account", account}));
  ASSERT_EQ(secretTool({"lookup", "service", "Zevrin Connect", "account", account}), std::optional<std::string>(""));
  auto empty = store->Get(account);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(credentials::IsNotFound(empty.error()));
  EXPECT_TRUE(*store->Has(account));
  ASSERT_TRUE(store->Delete(account));
  EXPECT_FALSE(secretTool({"lookup", "service", "Zevrin Connect", "account", account}));
}

// The secret lives in a collection of the test's own, which it locks: the
// default collection stays open for the cases running beside it.
TEST(Keyring, ASecretInALockedCollectionIsNotDeletedAndTheDeleteSaysSo) {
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

}  // namespace
