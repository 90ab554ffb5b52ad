// Assembly, shutdown and the profile operations of the core, over real files
// and the test world's real keyring.
#include "connectapp/core.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "common/text.h"
#include "core_fixture.h"
#include "support/env.h"

namespace {

using coretest::CoreTest;
using connectapp::SecretInput;

// Checks what a Core answers, stores and logs when profiles are saved, listed and deleted, when
// calls cannot be served, and when it starts and shuts down. The CoreTest cases begin with the
// fixture's Core over an empty folder, and some call open again to put a failing, counting or
// absent secret store under it. The OpenDefault cases do without the fixture: they prepare a
// temporary folder, point the configuration variable at it, and only then build the Core, judging
// it by its hooks, its error and the files in that folder. The Redact case is a plain table and
// needs no Core.
TEST_F(CoreTest, AnEmptyStoreListsNothingAndANewProfileShowsItsEndpoint) {
  EXPECT_TRUE(core->ListProfiles().empty());
  profiles::Profile p = postgres();
  p.LocalPort = 15432;
  std::string id = saved(p).ID;
  auto list = core->ListProfiles();
  ASSERT_EQ(list.size(), 1u);
  const tunnel::Status& s = list[0].Status;
  EXPECT_EQ(s.ProfileID, id);
  EXPECT_EQ(s.State, "disconnected");
  EXPECT_EQ(s.Message, "Disconnected.");
  EXPECT_EQ(s.EndpointHost, "127.0.0.1");
  EXPECT_EQ(s.EndpointPort, 15432);
  EXPECT_FALSE(list[0].HasSavedPassword);
  EXPECT_FALSE(list[0].HasSavedPassphrase);
  EXPECT_EQ(core->ListProfiles()[0].Profile, list[0].Profile);
}

TEST_F(CoreTest, SavedSecretsFollowTheInputsFlags) {
  struct Step {
    const char* what;
    SecretInput input;
    bool hasPassword, hasPassphrase;
  };
  // The steps run in order on one profile, and each starts from the secrets the one before left,
  // so they cannot be reordered freely. After the fourth step both secrets are stored; the fifth
  // saves an empty password and must leave pw-1 alone; the sixth clears and saves at once, which
  // must end with pw-2 stored and not with nothing; the last removes the passphrase and leaves the
  // password.
  const Step steps[] = {
      {"save flag without a text stores nothing", {.SavePassword = true, .SavePassphrase = true}, false, false},
      {"clearing what is not stored succeeds", {.ClearPassword = true, .ClearPassphrase = true}, false, false},
      {"a text without the save flag stays unsaved", {.Password = "pw-1", .Passphrase = "pp-1"}, false, false},
      {"save flags store", {.Password = "pw-1", .Passphrase = "pp-1", .SavePassword = true, .SavePassphrase = true},
       true, true},
      {"an empty text with the save flag keeps the stored one", {.SavePassword = true}, true, true},
      {"clear and save together replace",
       {.Password = "pw-2", .SavePassword = true, .ClearPassword = true}, true, true},
      {"clear alone removes", {.ClearPassphrase = true}, true, false},
  };
  std::string id = saved(backup()).ID;
  for (const Step& step : steps) {
    // The profile is read back from the store for each step, so the secret input is the one thing
    // that changes.
    auto v = core->SaveProfile(*core->Profiles->Get(id), step.input);
    ASSERT_TRUE(v) << step.what << ": " << v.error().Message();
    EXPECT_EQ(v->HasSavedPassword, step.hasPassword) << step.what;
    EXPECT_EQ(v->HasSavedPassphrase, step.hasPassphrase) << step.what;
  }
  // The flags tell only that a password exists. Its value shows that the sixth step replaced pw-1
  // and that the last one did not touch it.
  EXPECT_EQ(*core->Secrets->Get(credentials::PasswordAccount(id)), "pw-2");
}

TEST_F(CoreTest, ANewProfilesPasswordIsStoredUnderItsNewId) {
  auto v = core->SaveProfile(backup(), {.Password = "first-save", .SavePassword = true});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->HasSavedPassword);
  // The profile was passed in without an ID, so the account name can be built only from the one in
  // the returned view.
  EXPECT_EQ(*core->Secrets->Get(credentials::PasswordAccount(v->Profile.ID)), "first-save");
  EXPECT_EQ(log->Count("saved profile " + v->Profile.ID + " (Backup)"), 1u);
}

TEST_F(CoreTest, ARefusedSecretTakesANewProfileBackButKeepsAnUpdate) {
  // Replaces the fixture's Core by one whose secret store answers with this error; the folder and
  // its profiles.json stay the same.
  open(std::make_shared<credentials::Unavailable>(common::Error("the keyring is locked")));
  // The page gets no id from a failed save; every retry must not add a copy.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto v = core->SaveProfile(backup("New"), {.Password = "pw", .SavePassword = true});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), "the keyring is locked");
  }
  EXPECT_TRUE(core->ListProfiles().empty());
  // A second store reads the file afresh, which shows that the profile was taken back on disk and
  // not just in the Core's memory.
  EXPECT_TRUE((*profiles::Store::Open((dir / "profiles.json").string()))->List().empty());

  // A profile the page already knows by its id keeps its changes.
  profiles::Profile p = saved(backup("Kept"));
  p.Name = "Renamed";
  auto v = core->SaveProfile(p, {.Password = "pw", .SavePassword = true});
  // The failure concerns the secret alone: the new name checked below was kept although the call
  // returned an error.
  ASSERT_FALSE(v);
  auto list = core->ListProfiles();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Profile.Name, "Renamed");
  EXPECT_FALSE(list[0].HasSavedPassword);
}

TEST_F(CoreTest, ANewProfileTakenBackTakesItsStoredSecretWithIt) {
  auto store = std::make_shared<coretest::ScriptedStore>(credentials::NewOSStore());
  // Set before the save so that the password goes through to the real keyring and only the
  // passphrase fails, which leaves a secret behind for the Core to remove.
  store->refusePassphrases = true;
  open(store);
  auto v = core->SaveProfile(backup(), {.Password = "pw", .Passphrase = "pp", .SavePassword = true,
                                        .SavePassphrase = true});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "passphrases are refused");
  EXPECT_TRUE(core->ListProfiles().empty());
  // The password was stored under the new id before the passphrase failed;
  // it goes with the profile.
  ASSERT_EQ(store->Stored().size(), 1u);
  EXPECT_TRUE(store->Stored()[0].ends_with("/password"));
  // The failed save returns no ID, so the account name comes from the store's own record, which
  // keeps it after the deletion.
  auto left = core->Secrets->Get(store->Stored()[0]);
  ASSERT_FALSE(left);
  // Not found is told apart from other errors, since a keyring that merely failed to answer would
  // prove nothing about the removal.
  EXPECT_TRUE(credentials::IsNotFound(left.error()));
}

TEST_F(CoreTest, ListingProfilesReadsNoSecret) {
  auto store = std::make_shared<coretest::ScriptedStore>(credentials::NewOSStore());
  open(store);
  std::string withPassword = saved(backup("A"), {.Password = "pw", .SavePassword = true}).ID;
  std::string withPassphrase = saved(postgres("B"), {.Passphrase = "pp", .SavePassphrase = true}).ID;
  // Reset after the two saves, so that any reads they made do not count against the listing.
  store->reads = 0;
  auto list = core->ListProfiles();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Profile.ID, withPassword);
  EXPECT_TRUE(list[0].HasSavedPassword);
  EXPECT_FALSE(list[0].HasSavedPassphrase);
  EXPECT_FALSE(list[1].HasSavedPassword);
  EXPECT_TRUE(list[1].HasSavedPassphrase);
  // The flags above are right and yet Get was not called: whether a secret exists has to be found
  // out without fetching its text.
  EXPECT_EQ(store->reads.load(), 0);
}

TEST_F(CoreTest, AnAbsentSecretStoreIsUnavailable) {
  // The Core is built with a null store, and a save that needs it must return an error instead of
  // calling through the null pointer.
  open(nullptr);
  auto v = core->SaveProfile(backup(), {.Password = "pw", .SavePassword = true});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "credential storage is unavailable");
}

TEST_F(CoreTest, AnInvalidProfileIsRefusedBeforeAnySecretIsStored) {
  profiles::Profile p = backup();
  // The empty user name is what makes this profile invalid; the same profile and password are
  // accepted in other tests.
  p.Username = "";
  auto v = core->SaveProfile(p, {.Password = "pw", .SavePassword = true});
  ASSERT_FALSE(v);
  EXPECT_TRUE(core->ListProfiles().empty());
}

TEST_F(CoreTest, DeletingRemovesTheProfileAndItsSecrets) {
  std::string id = saved(backup(), {.Password = "pw", .Passphrase = "pp", .SavePassword = true, .SavePassphrase = true}).ID;
  ASSERT_TRUE(core->DeleteProfile(id));
  EXPECT_TRUE(core->ListProfiles().empty());
  // Taking error() relies on Get having failed, which it does once the account is gone.
  EXPECT_TRUE(credentials::IsNotFound(core->Secrets->Get(credentials::PasswordAccount(id)).error()));
  EXPECT_TRUE(credentials::IsNotFound(core->Secrets->Get(credentials::PassphraseAccount(id)).error()));
  EXPECT_EQ(log->Count("deleted profile " + id), 1u);

  common::Status s = core->DeleteProfile("4242");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "connection 4242 was not found");
  // The deletion line is logged for a deletion that happened, not for an attempt.
  EXPECT_EQ(log->Count("deleted profile 4242"), 0u);

  // A jump host in use is refused whole: its saved secret stays too.
  std::string jump = saved(backup("bastion"), {.Password = "pw", .SavePassword = true}).ID;
  profiles::Profile db = backup("db");
  // The jump host has to be saved first, because the reference is made by the ID that saving gives
  // it.
  db.JumpProfileID = jump;
  db = saved(db);
  s = core->DeleteProfile(jump);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "this connection is the jump host of \"db\"; choose another jump host for them first");
  EXPECT_EQ(*core->Secrets->Get(credentials::PasswordAccount(jump)), "pw");
  EXPECT_EQ(core->ListProfiles().size(), 2u);
}

TEST_F(CoreTest, ShutdownWorksOnce) {
  core->Shutdown();
  core->Shutdown();
  // After two calls on the test's thread, a third comes from another one. It is joined before the
  // log is counted, so a second shutdown line from any of the three would be seen.
  std::thread other([this] { core->Shutdown(); });
  other.join();
  EXPECT_EQ(log->Count("application shutdown"), 1u);
  EXPECT_FALSE(core->HasActiveTunnels());
}

TEST_F(CoreTest, ProfileQuestionsAnswerInTheirOwnWords) {
  profiles::Profile db = postgres();
  db.LocalPort = 15432;
  std::string dbId = saved(db).ID;
  std::string backupId = saved(backup()).ID;

  auto details = core->ConnectionDetails(dbId);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->Host, "127.0.0.1");
  EXPECT_EQ(details->Port, 15432);
  EXPECT_EQ(details->Text, "Host: 127.0.0.1\nPort: 15432\n");

  // Drops the value of a result and keeps its error, so calls that return different types fit into
  // one table.
  auto statusOf = [](auto r) { return r ? common::Ok() : common::Status(std::move(r).error()); };
  struct Case {
    const char* what;
    common::Status status;
    std::string text;
  };
  // The calls run while the array is being filled, before the loop looks at the first answer. The
  // ports 1023 and 65536 lie one step outside the accepted range on either side.
  const Case cases[] = {
      {"details of a backup profile", statusOf(core->ConnectionDetails(backupId)),
       "connection details are available for PostgreSQL / PostGIS connections"},
      {"open backup of a database", core->OpenBackup(dbId), "Open Backup is available for Zevrin Backup connections"},
      {"open backup while disconnected", core->OpenBackup(backupId), "connect the tunnel before opening Zevrin Backup"},
      {"open backup of nothing", core->OpenBackup("77"), "connection 77 was not found"},
      {"approve for nothing", core->ApproveHostKey("77", "SHA256:x"), "connection 77 was not found"},
      {"forget for nothing", core->ForgetHostKey("77"), "connection 77 was not found"},
      {"port below 1024", core->openBackup(1023), "local port is invalid"},
      {"port above 65535", core->openBackup(65536), "local port is invalid"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status) << c.what;
    EXPECT_EQ(c.status.error().Message(), c.text) << c.what;
  }
  // None of the refused calls may have reached the browser hook, which notes each address it is
  // given.
  EXPECT_TRUE(opened.empty());

  ASSERT_TRUE(core->openBackup(18090));
  EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:18090/"});
  // With the hook empty, the same port that worked a moment ago must give an error instead of a
  // call to an empty function.
  core->OpenURL = nullptr;
  common::Status s = core->openBackup(18090);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "browser launcher is not configured");
}

TEST_F(CoreTest, DisconnectingAProfileWithoutATunnelSucceeds) {
  // No profile has this ID. Unlike the calls that answer "was not found", disconnecting succeeds,
  // returns the ID it was given and still writes its log line.
  auto s = core->Disconnect("abc");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "disconnected");
  EXPECT_EQ(s->ProfileID, "abc");
  EXPECT_EQ(log->Count("disconnected profile abc"), 1u);
}

TEST_F(CoreTest, TransferCallsWithoutAFileManagerAnswerAsTheirSafeguard) {
  // Takes the file manager away, so each transfer call below has to notice that it is missing
  // before using it.
  core->Files.reset();
  const std::string unavailable = "file transfer is not available";
  auto up = core->UploadFiles({"/tmp"}, "/srv");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(), unavailable);
  auto down = core->DownloadFiles({"/srv/a"}, "/tmp");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), unavailable);
  for (const common::Status& s : {core->CancelTransfer("a"), core->CancelTransferBatch("b"),
                                  core->ResolveTransfer("a", "skip")}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), unavailable);
  }
  EXPECT_TRUE(core->ListTransfers().empty());
  // There is no answer to compare here; the call just has to return without a file manager.
  core->ClearTransfers();
}

TEST(OpenDefault, BuildsTheCoreInTheConfigurationFolder) {
  support::TempDir home;
  // Must come before OpenDefault, which finds its folder through this variable.
  support::SetEnv(support::ConfigBaseVariable(), home.path().string());
  auto core = connectapp::Core::OpenDefault();
  ASSERT_TRUE(core) << core.error().Message();
  EXPECT_TRUE((*core)->OpenURL);
  EXPECT_TRUE((*core)->AgentDial);
  EXPECT_TRUE((*core)->Log);
  EXPECT_TRUE((*core)->Files);
  (*core)->Shutdown();
  // Read after Shutdown, because the line looked for is written by it.
  std::string log = support::ReadFile(home / "Zevrin/Connect/connect.log");
  EXPECT_NE(log.find("application shutdown\n"), std::string::npos) << log;
}

TEST(OpenDefault, ALogThatCannotOpenIsNoFailure) {
  support::TempDir home;
  // A folder stands where the log file belongs, so opening it as a file fails.
  std::filesystem::create_directories(home / "Zevrin/Connect/connect.log");
  support::SetEnv(support::ConfigBaseVariable(), home.path().string());
  auto core = connectapp::Core::OpenDefault();
  ASSERT_TRUE(core) << core.error().Message();
  EXPECT_FALSE((*core)->Log);
  // Saving normally writes a log line, so this also shows that the Core copes with an empty Log
  // hook.
  auto v = (*core)->SaveProfile({.Name = "A", .Type = "backup", .SSHHost = "h", .Username = "u", .AuthMethod = "agent"},
                                {});
  EXPECT_TRUE(v);
  (*core)->Shutdown();
}

TEST(OpenDefault, AProfileFileLeftOnlyAsItsBackupIsPutBackAndLogged) {
  support::TempDir home;
  const std::filesystem::path folder = home / "Zevrin/Connect";
  std::filesystem::create_directories(folder);
  {
    // The inner scope ends this store before its file is renamed and before the Core opens a store
    // on the same path.
    auto store = profiles::Store::Open((folder / "profiles.json").string());
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Save({.Name = "A", .Type = "backup", .SSHHost = "h", .Username = "u", .AuthMethod = "agent"}));
  }
  // Now the backup is the only copy, so the one profile listed below can have come from nowhere
  // else.
  std::filesystem::rename(folder / "profiles.json", folder / "profiles.json.bak");
  support::SetEnv(support::ConfigBaseVariable(), home.path().string());
  auto core = connectapp::Core::OpenDefault();
  ASSERT_TRUE(core) << core.error().Message();
  EXPECT_EQ((*core)->ListProfiles().size(), 1u);
  (*core)->Shutdown();
  std::string log = support::ReadFile(folder / "connect.log");
  // The path is compared as a path: Windows writes its separators either way.
  const std::string said = "profiles.json was missing; restored it from ";
  size_t at = log.find(said);
  ASSERT_NE(at, std::string::npos) << log;
  size_t end = log.find('\n', at);
  ASSERT_NE(end, std::string::npos) << log;
  // The path is what lies between the marker text and the end of its line. The marker is 44
  // characters long, so with at = 20 and end = 100 the path starts at 64 and has 36 characters.
  EXPECT_EQ(std::filesystem::path(log.substr(at + said.size(), end - at - said.size())).lexically_normal(),
            (folder / "profiles.json.bak").lexically_normal())
      << log;
}

TEST(OpenDefault, AnUndecodableProfileFileIsTheError) {
  support::TempDir home;
  std::filesystem::create_directories(home / "Zevrin/Connect");
  // An array that is opened and never closed, which no JSON parser accepts.
  support::WriteFile(home / "Zevrin/Connect/profiles.json", "[");
  support::SetEnv(support::ConfigBaseVariable(), home.path().string());
  auto core = connectapp::Core::OpenDefault();
  ASSERT_FALSE(core);
  // Only the start is compared, since what follows the colon is detail about the failure.
  EXPECT_TRUE(core.error().Message().starts_with("profiles file is not valid: ")) << core.error().Message();
  // Nothing after the failing step ran: no log was opened.
  EXPECT_FALSE(std::filesystem::exists(home / "Zevrin/Connect/connect.log"));
}

TEST(Redact, ReplacesEverySecretInOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  };
  // Secrets are replaced one after another, in the order given, and empty ones are skipped. For
  // "abcdef" the first secret "cd" turns the text into "ab[redacted]ef"; the second, "abcdef", no
  // longer occurs in it, so "ab" and "ef" remain.
  const Case cases[] = {
      {"dial failed: hunter2", {"hunter2", ""}, "dial failed: [redacted]"},
      {"hunter2hunter2 and hunter2", {"hunter2"}, "[redacted][redacted] and [redacted]"},
      {"no secret here", {"", ""}, "no secret here"},
      {"pw pass phrase", {"pw", "pass phrase"}, "[redacted] [redacted]"},
      // The order matters: a password inside the passphrase goes first.
      {"abcdef", {"cd", "abcdef"}, "ab[redacted]ef"},
      {"", {"x"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(common::Redact(c.text, c.secrets), c.want) << c.text;
}

}  // namespace
