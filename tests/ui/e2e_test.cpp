// The connections screen, its editor and the Files screen end to end: the
// real program in browser mode, a real sshd with password logins and a
// service behind it, and Debian's Chromium driven by the scenarios in
// frontend/tests/e2e. This harness owns the servers and a folder on the
// server for the files scenario; each scenario starts its own program and
// browser.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>

#include "support/process.h"
#include "support/services.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace {

// A scenario: the script in frontend/tests/e2e and the name it runs.
struct Scenario {
  const char* script;
  const char* name;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.script << " " << s.name; }

class ConnectionsScreen : public testing::TestWithParam<Scenario> {};

TEST_P(ConnectionsScreen, RunsInChromium) {
  support::SshdOptions opts;
  // One host key type, so the key the server presents is known in advance.
  opts.hostKeyTypes = {"ed25519"};
  auto sshd = support::Sshd::Start(opts);
  ASSERT_NE(sshd, nullptr);
  if (!sshd->password()) GTEST_SKIP() << support::kPasswordLoginSkipMessage;
  auto service = support::HttpServer::Start();
  ASSERT_NE(service, nullptr);
  // A folder on the server that the SSH user may write into; the scenario
  // runs as the folder's creator and reads back what the program wrote.
  support::TempDir remote;
  passwd* pw = getpwnam(sshd->user().c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(chown(remote.path().c_str(), pw->pw_uid, pw->pw_gid), 0);

  support::EnvAdditions env{
      {"ZEVRIN_BIN", ZEVRIN_BIN},
      {"ZEVRIN_SCREENSHOTS", ZEVRIN_SCREENSHOTS},
      {"SSH_PORT", std::to_string(sshd->port())},
      {"SSH_USER", sshd->user()},
      {"SSH_PASSWORD", *sshd->password()},
      {"SSH_HOST_KEY_PUB", sshd->HostKeyPub("ed25519").string()},
      {"SERVICE_PORT", std::to_string(service->port())},
      {"SERVICE_BODY", service->body()},
      // The file the server reads keys from, for the editor's key scenario.
      {"SSH_AUTHORIZED_KEYS", (sshd->dir() / "authorized_keys").string()},
      {"REMOTE_DIR", remote.path().string()},
  };
  std::string script = std::string(ZEVRIN_E2E_DIR) + "/" + GetParam().script;
  auto run = support::RunCommand({"node", script, GetParam().name}, "", env, std::chrono::minutes(4));
  EXPECT_EQ(run.exitCode, 0) << "stdout:\n" << run.out << "\nstderr:\n" << run.err;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ConnectionsScreen,
                         testing::Values(Scenario{"connections.mjs", "full-flow"},
                                         Scenario{"connections.mjs", "changed-host-key"},
                                         Scenario{"connections.mjs", "startup-error"},
                                         Scenario{"editor.mjs", "generated-key"},
                                         Scenario{"editor.mjs", "editor-flows"},
                                         Scenario{"files.mjs", "files-flow"},
                                         Scenario{"files.mjs", "files-names"},
                                         Scenario{"files_browse.mjs", "files-columns"},
                                         Scenario{"files_browse.mjs", "files-drops"},
                                         Scenario{"hosts.mjs", "jump-host-choice"},
                                         Scenario{"hosts.mjs", "import-ssh-config"}),
                         [](const testing::TestParamInfo<Scenario>& param) {
                           std::string name = param.param.name;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
