// The connections screen end to end: the real program in browser mode, a real
// sshd with password logins and a service behind it, and Debian's Chromium
// driven by the scenarios in frontend/tests/e2e. This harness owns the
// servers; each scenario starts its own program and browser.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/process.h"
#include "support/services.h"
#include "support/sshd.h"

namespace {

class ConnectionsScreen : public testing::TestWithParam<const char*> {};

TEST_P(ConnectionsScreen, RunsInChromium) {
  support::SshdOptions opts;
  // One host key type, so the key the server presents is known in advance.
  opts.hostKeyTypes = {"ed25519"};
  auto sshd = support::Sshd::Start(opts);
  ASSERT_NE(sshd, nullptr);
  if (!sshd->password()) GTEST_SKIP() << support::kPasswordLoginSkipMessage;
  auto service = support::HttpServer::Start();
  ASSERT_NE(service, nullptr);

  support::EnvAdditions env{
      {"ZEVRIN_BIN", ZEVRIN_BIN},
      {"ZEVRIN_SCREENSHOTS", ZEVRIN_SCREENSHOTS},
      {"SSH_PORT", std::to_string(sshd->port())},
      {"SSH_USER", sshd->user()},
      {"SSH_PASSWORD", *sshd->password()},
      {"SSH_HOST_KEY_PUB", sshd->HostKeyPub("ed25519").string()},
      {"SERVICE_PORT", std::to_string(service->port())},
      {"SERVICE_BODY", service->body()},
  };
  auto run = support::RunCommand({"node", ZEVRIN_E2E_SCRIPT, GetParam()}, "", env, std::chrono::minutes(4));
  EXPECT_EQ(run.exitCode, 0) << "stdout:\n" << run.out << "\nstderr:\n" << run.err;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ConnectionsScreen,
                         testing::Values("full-flow", "changed-host-key", "startup-error"),
                         [](const testing::TestParamInfo<const char*>& param) {
                           std::string name = param.param;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
