// The hosts of an OpenSSH client configuration: the alias scanner against
// real files with Include and Match, every alias's settings against what
// the installed ssh itself prints for it, libssh's reading where ssh is
// missing, the files and configurations that cannot be listed, and the
// import into a real profile store.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "platform/process.h"
#include "profiles/ssh_config_hosts.h"
#include "profiles/ssh_config_import.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using profiles::ConfigLocation;
using profiles::HostResolver;
using Files = std::map<std::string, std::string>;

// A home folder with a .ssh folder of the given files; the first is the
// configuration. "{ssh}" in a file stands for the .ssh folder's path, since ssh
// reads a relative Include against the real user's ~/.ssh, not this one.
struct Home {
  support::TempDir dir;
  ConfigLocation where;

  explicit Home(const std::map<std::string, std::string>& files) {
    const fs::path ssh = dir / ".ssh";
    fs::create_directories(ssh);
    for (const auto& [name, text] : files) {
      fs::create_directories((ssh / name).parent_path());
      std::string body = text;
      for (size_t at = body.find("{ssh}"); at != std::string::npos; at = body.find("{ssh}", at + 1)) {
        body.replace(at, 5, ssh.string());
      }
      support::WriteFile(ssh / name, body);
    }
    where = ConfigLocation{(ssh / "config").string(), ssh.string(), dir.path().string(), true};
  }
  HostResolver ssh() const { return HostResolver(where, platform::FindProgram("ssh")); }
  HostResolver libssh() const { return HostResolver(where, ""); }
};

// What ssh -G itself says of alias, keyword to values.
std::multimap<std::string, std::string> sshSays(const ConfigLocation& where, const std::string& alias) {
  auto run = support::RunCommand({"ssh", "-T", "-F", where.Path, "-G", alias});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::multimap<std::string, std::string> out;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    auto sp = line.find(' ');
    if (sp != std::string::npos) out.emplace(line.substr(0, sp), line.substr(sp + 1));
  }
  return out;
}

struct AliasCase {
  const char* what;
  std::map<std::string, std::string> files;
  std::vector<std::string> aliases;
};

TEST(SSHConfigHosts, ListsConcreteAliasesThroughIncludes) {
  const AliasCase cases[] = {
      {"patterns and negations are left out",
       {{"config", "Host web db\n  Port 2\nHost *.lan !x ?y\nHost \"quoted name\"\nhost=eq\n# Host commented\n"}},
       {"web", "db", "quoted name", "eq"}},
      {"a Host after Match counts, Match itself names none",
       {{"config", "Match host web\n  User u\nHost after\n  Port 3\nMatch all\nHost last\n"}},
       {"after", "last"}},
      {"Include follows globs in order, relative to ~/.ssh, and skips what is missing",
       {{"config", "Host first\nInclude conf.d/*.conf missing.conf {ssh}/extra\nHost final\n"},
        {"conf.d/b.conf", "Host bee\n"},
        {"conf.d/a.conf", "Host ay first\n"},
        {"conf.d/.hidden.conf", "Host hidden\n"},
        {"conf.d/c.txt", "Host sea\n"},
        {"extra", "Include ~/.ssh/deeper\n"},
        {"deeper", "Host deep\n"}},
       {"first", "ay", "bee", "deep", "final"}},
      {"a name ssh would take for an option is left out", {{"config", "Host -oProxyCommand=x ok\n"}}, {"ok"}},
  };
  for (const AliasCase& c : cases) {
    Home home(c.files);
    auto got = profiles::ConfigHostAliases(home.where.Path, home.where.SSHDir, home.where.HomeDir);
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    EXPECT_EQ(*got, c.aliases) << c.what;
  }
}

TEST(SSHConfigHosts, AFileIncludingItselfIsRefused) {
  Home home(Files{{"config", "Host a\nInclude {ssh}/config\n"}});
  auto got = profiles::ConfigHostAliases(home.where.Path, home.where.SSHDir, home.where.HomeDir);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("nested too deeply"), std::string::npos);
}

// Everything a listing shows, compared with ssh -G for the same alias: the
// resolver must add nothing of its own to what OpenSSH decides.
TEST(SSHConfigHosts, SettingsAreWhatSSHItselfResolves) {
  if (platform::FindProgram("ssh").empty()) GTEST_SKIP() << "no ssh program";
  Home home(Files{{"config",
              "Include {ssh}/conf.d/*\n"
              "Host web\n  HostName %h.example.org\n  IdentityFile ~/.ssh/id_web_%h\n"
              "Host db\n  HostName db.internal\n  Port 5022\n"
              "Match host db.internal\n  User matched\n"
              "Host jumped\n  HostName 10.1.2.3\n  ProxyJump admin@bastion:2222,web\n"
              "Host plain\n"
              "Host *\n  User everyone\n  Port 2200\n"},
             {"conf.d/bastion", "Host bastion\n  HostName 192.0.2.7\n  User ops\n  IdentityFile %d/.ssh/ops_key\n"}});
  HostResolver resolver = home.ssh();
  auto listing = profiles::ListConfigHosts(home.where, resolver);
  ASSERT_EQ(listing.Error, "");
  EXPECT_EQ(listing.Notice, "");
  ASSERT_EQ(listing.Hosts.size(), 5u);
  for (const auto& host : listing.Hosts) {
    SCOPED_TRACE(host.Alias);
    auto said = sshSays(home.where, host.Alias);
    EXPECT_EQ(host.Settings.HostName, said.find("hostname")->second);
    EXPECT_EQ(std::to_string(host.Settings.Port), said.find("port")->second);
    EXPECT_EQ(host.Settings.User, said.find("user")->second);
    auto jump = said.find("proxyjump");
    EXPECT_EQ(host.Settings.ProxyJump, jump == said.end() ? "" : jump->second);
    EXPECT_TRUE(host.Importable) << host.Reason;
  }
  // What the comparison cannot show: which keys count as the host's own.
  const std::string home_ = home.dir.path().string();
  const std::map<std::string, std::string> keys = {{"bastion", home_ + "/.ssh/ops_key"},
                                                   {"web", home_ + "/.ssh/id_web_web.example.org"},
                                                   {"db", ""},
                                                   {"jumped", ""},
                                                   {"plain", ""}};
  for (const auto& host : listing.Hosts) EXPECT_EQ(host.Settings.IdentityFile, keys.at(host.Alias)) << host.Alias;
  EXPECT_EQ(listing.Hosts[2].Settings.User, "matched");
}

// Without the ssh program libssh reads the file; a config without Match
// gives the same hosts, and the listing says what it could not do.
TEST(SSHConfigHosts, LibsshReadsTheFileWhereSSHIsMissing) {
  Home home(Files{{"config",
              "Host web\n  HostName web.example.org\n  Port 2201\n  User alice\n  IdentityFile ~/.ssh/id_web\n"
              "Host jumped\n  HostName 10.1.2.3\n  User bob\n  ProxyJump admin@bastion:2222,web\n"
              "Host piped\n  ProxyCommand nc %h %p\n"}});
  HostResolver resolver = home.libssh();
  auto listing = profiles::ListConfigHosts(home.where, resolver);
  EXPECT_EQ(listing.Resolver, profiles::ResolverKind::Libssh);
  EXPECT_NE(listing.Notice.find("Match blocks were not evaluated"), std::string::npos);
  ASSERT_EQ(listing.Hosts.size(), 3u);
  const auto& web = listing.Hosts[0].Settings;
  EXPECT_EQ(web.HostName, "web.example.org");
  EXPECT_EQ(web.Port, 2201);
  EXPECT_EQ(web.User, "alice");
  EXPECT_EQ(web.IdentityFile, home.dir.path().string() + "/.ssh/id_web");
  EXPECT_EQ(listing.Hosts[1].Settings.ProxyJump, "admin@bastion:2222,web");
  EXPECT_EQ(listing.Hosts[1].Settings.IdentityFile, "");
  EXPECT_FALSE(listing.Hosts[2].Importable);
  EXPECT_EQ(listing.Hosts[2].Reason, profiles::kProxyCommandReason);
}

struct BadCase {
  const char* what;
  std::map<std::string, std::string> files;  // no "config": the file is missing
  bool directory;                             // the configuration's path is a folder
  std::string error;                          // part of the listing's error, or "" for none
  std::map<std::string, std::string> reasons;  // alias to part of its reason
};

TEST(SSHConfigHosts, BadInputIsExplained) {
  if (platform::FindProgram("ssh").empty()) GTEST_SKIP() << "no ssh program";
  const BadCase cases[] = {
      {"missing file", {{"other", ""}}, false, "There is no SSH configuration file at", {}},
      // A folder where the file belongs cannot be read even by root, who
      // reads a file of mode 000.
      {"unreadable file", {{"other", ""}}, true, "The SSH configuration could not be read", {}},
      {"ssh refuses the file", {{"config", "Host a\nBogusKeyword yes\nHost b\n"}}, false,
       "ssh refused the SSH configuration: ", {}},
      {"hosts that cannot be profiles",
       {{"config",
         "Host piped\n  ProxyCommand nc %h %p\n"
         "Host spaced\n  HostName \"a b\"\n"
         "Host " + std::string(90, 'n') + "\n  HostName ok.example\n"}},
       false, "",
       {{"piped", "ProxyCommand is not supported; use a jump host"},
        {"spaced", "no usable host name"},
        {std::string(90, 'n'), "cannot become a connection: enter a connection name"}}},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    Home home(c.files);
    if (c.directory) fs::create_directories(home.where.Path);
    HostResolver resolver = home.ssh();
    auto listing = profiles::ListConfigHosts(home.where, resolver);
    if (c.error.empty()) {
      EXPECT_EQ(listing.Error, "");
    } else {
      EXPECT_NE(listing.Error.find(c.error), std::string::npos) << listing.Error;
    }
    for (const auto& [alias, reason] : c.reasons) {
      auto host = std::find_if(listing.Hosts.begin(), listing.Hosts.end(), [&](auto& h) { return h.Alias == alias; });
      ASSERT_NE(host, listing.Hosts.end()) << alias;
      EXPECT_FALSE(host->Importable) << alias;
      EXPECT_NE(host->Reason.find(reason), std::string::npos) << alias << ": " << host->Reason;
    }
  }
  // The refused file's own words reach the user.
  Home refused(Files{{"config", "Host a\nBogusKeyword yes\n"}});
  HostResolver resolver = refused.ssh();
  EXPECT_NE(profiles::ListConfigHosts(refused.where, resolver).Error.find("Bad configuration option: boguskeyword"),
            std::string::npos);
}

TEST(SSHConfigHosts, ProxyJumpHops) {
  struct Case {
    const char* value;
    std::vector<profiles::JumpHop> hops;
    bool ok;
  };
  const Case cases[] = {
      {"none", {}, true},
      {"bastion", {{"", "bastion", 0}}, true},
      {"a@b:2,ssh://c@[::1]:3,d", {{"a", "b", 2}, {"c", "::1", 3}, {"", "d", 0}}, true},
      {"b:0", {}, false},
      {"-oProxyCommand=x", {}, false},
      {"[::1", {}, false},
  };
  for (const Case& c : cases) {
    auto got = profiles::ParseProxyJump(c.value);
    ASSERT_EQ(got.ok(), c.ok) << c.value;
    if (!got) continue;
    ASSERT_EQ(got->size(), c.hops.size()) << c.value;
    for (size_t i = 0; i < c.hops.size(); ++i) {
      EXPECT_EQ((*got)[i].User, c.hops[i].User) << c.value;
      EXPECT_EQ((*got)[i].Host, c.hops[i].Host) << c.value;
      EXPECT_EQ((*got)[i].Port, c.hops[i].Port) << c.value;
    }
  }
}

}  // namespace
