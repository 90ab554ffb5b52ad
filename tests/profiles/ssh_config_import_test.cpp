// Importing hosts of an OpenSSH configuration into a real profile store:
// key or agent authentication, ProxyJump chains as jump-host profiles that
// reuse a stored profile of the same server, and nothing overwritten, not
// in the store and not in the configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/process.h"
#include "profiles/ssh_config_import.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using profiles::Profile;

const char kConfig[] =
    "Host bastion\n  HostName 192.0.2.7\n  User ops\n"
    "Host db\n  HostName 10.0.0.5\n  User pg\n  IdentityFile ~/.ssh/id_db\n  ProxyJump bastion\n"
    "Host deep\n  HostName 10.0.0.6\n  User pg\n  ProxyJump admin@gate.example:2222,bastion\n"
    "Host behind\n  HostName 10.0.0.7\n  User pg\n  ProxyJump inner\n"
    "Host inner\n  HostName 10.0.0.8\n  User ops\n  ProxyJump bastion\n"
    "Host taken\n  HostName 10.0.0.9\n  User x\n"
    "Host piped\n  ProxyCommand nc %h %p\n"
    "Host *\n  Port 2200\n";

const Profile* byName(const std::vector<Profile>& all, const std::string& name) {
  for (const Profile& p : all) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

TEST(SSHConfigImport, MakesProfilesAndJumpHostsWithoutOverwriting) {
  if (platform::FindProgram("ssh").empty()) GTEST_SKIP() << "no ssh program";
  support::TempDir tmp;
  fs::create_directories(tmp / ".ssh");
  support::WriteFile(tmp / ".ssh" / "config", kConfig);
  const profiles::ConfigLocation where{(tmp / ".ssh" / "config").string(), (tmp / ".ssh").string(),
                                       tmp.path().string(), true};
  auto store = profiles::Store::Open((tmp / "profiles.json").string());
  ASSERT_TRUE(store) << store.error().Message();
  auto& s = **store;
  // A stored profile of bastion's server under another name is reused; a
  // stored "taken" is left as it is.
  Profile mine{.Name = "My bastion", .Type = "postgres", .SSHHost = "192.0.2.7", .SSHPort = 2200, .Username = "ops",
               .AuthMethod = "password"};
  Profile taken{.Name = "taken", .Type = "backup", .SSHHost = "elsewhere", .Username = "y", .AuthMethod = "agent"};
  ASSERT_TRUE(s.Save(mine));
  auto takenSaved = s.Save(taken);
  ASSERT_TRUE(takenSaved);

  profiles::HostResolver resolver(where, platform::FindProgram("ssh"));
  auto out = profiles::ImportConfigHosts(s, where, resolver,
                                         {"db", "deep", "behind", "inner", "taken", "piped", "nosuch", "db"}, "postgres");
  ASSERT_TRUE(out) << out.error().Message();

  const auto all = s.List();
  const Profile* bastion = byName(all, "My bastion");
  const Profile* db = byName(all, "db");
  const Profile* deep = byName(all, "deep");
  const Profile* gate = byName(all, "gate.example");
  const Profile* inner = byName(all, "inner");
  const Profile* behind = byName(all, "behind");
  ASSERT_TRUE(bastion && db && deep && gate && inner && behind);
  // No second bastion; inner, made as behind's jump host, is not made again
  // nor reported as skipped; nothing for the skipped hosts.
  EXPECT_EQ(all.size(), 7u);

  EXPECT_EQ(db->Type, "postgres");
  EXPECT_EQ(db->SSHHost, "10.0.0.5");
  EXPECT_EQ(db->SSHPort, 2200);
  EXPECT_EQ(db->AuthMethod, "privatekey");
  EXPECT_EQ(db->PrivateKeyPath, (tmp / ".ssh" / "id_db").string());
  EXPECT_EQ(db->JumpProfileID, bastion->ID);
  // "admin@gate.example:2222,bastion": gate first, then bastion through it;
  // the hop's own user and port win over the configuration's.
  EXPECT_EQ(gate->Username, "admin");
  EXPECT_EQ(gate->SSHPort, 2222);
  EXPECT_EQ(gate->AuthMethod, "agent");
  EXPECT_EQ(gate->JumpProfileID, "");
  EXPECT_EQ(deep->JumpProfileID, bastion->ID);
  // A hop whose own entry has a ProxyJump is reached through it.
  EXPECT_EQ(behind->JumpProfileID, inner->ID);
  EXPECT_EQ(inner->JumpProfileID, bastion->ID);
  auto chain = s.JumpChainOf(*behind);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->size(), 2u);

  auto stillTaken = s.Get(takenSaved->ID);
  ASSERT_TRUE(stillTaken);
  EXPECT_EQ(*stillTaken, *takenSaved);

  std::map<std::string, std::string> skipped;
  for (const auto& k : out->Skipped) skipped[k.Alias] = k.Reason;
  EXPECT_EQ(skipped, (std::map<std::string, std::string>{
                         {"taken", "a connection named \"taken\" already exists"},
                         {"piped", "ProxyCommand is not supported; use a jump host"},
                         {"nosuch", "it is not a host of the SSH configuration"}}));
  std::vector<std::string> created;
  for (const auto& c : out->Created) created.push_back(c.Name + (c.JumpHost ? " (jump)" : ""));
  EXPECT_EQ(created, (std::vector<std::string>{"db", "gate.example (jump)", "deep", "inner (jump)", "behind"}));
  ASSERT_EQ(out->Reused.size(), 1u);
  EXPECT_EQ(out->Reused[0].ProfileID, bastion->ID);

  EXPECT_EQ(support::ReadFile(tmp / ".ssh" / "config"), kConfig);
}

TEST(SSHConfigImport, AJumpHostWhoseNameIsTakenGetsADistinctName) {
  if (platform::FindProgram("ssh").empty()) GTEST_SKIP() << "no ssh program";
  support::TempDir tmp;
  support::WriteFile(tmp / "config", "Host app\n  HostName 10.0.0.2\n  User u\n  ProxyJump bastion\n"
                                     "Host bastion\n  HostName 192.0.2.7\n  User ops\n");
  const profiles::ConfigLocation where{(tmp / "config").string(), tmp.path().string(), tmp.path().string(), true};
  auto store = profiles::Store::Open((tmp / "profiles.json").string());
  ASSERT_TRUE(store);
  Profile other{.Name = "bastion", .Type = "backup", .SSHHost = "other.example", .Username = "z", .AuthMethod = "agent"};
  ASSERT_TRUE((*store)->Save(other));
  profiles::HostResolver resolver(where, platform::FindProgram("ssh"));
  auto out = profiles::ImportConfigHosts(**store, where, resolver, {"app", "bastion"}, "backup");
  ASSERT_TRUE(out) << out.error().Message();
  const auto all = (*store)->List();
  const Profile* jump = byName(all, "bastion (2)");
  ASSERT_NE(jump, nullptr);
  EXPECT_EQ(byName(all, "app")->JumpProfileID, jump->ID);
  ASSERT_EQ(out->Skipped.size(), 1u);
  EXPECT_EQ(out->Skipped[0].Alias, "bastion");
  EXPECT_FALSE(profiles::ImportConfigHosts(**store, where, resolver, {"app"}, "ftp"));
}

}  // namespace
