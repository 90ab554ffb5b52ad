#include "support/agent.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/keys.h"
#include "support/sshd.h"

namespace support {
namespace {

TEST(Agent, StartsEmptyAndHoldsTheKeysAdded) {
  auto agent = Agent::Start();
  ASSERT_NE(agent, nullptr);
  EXPECT_TRUE(agent->Fingerprints().empty());

  TempDir dir;
  auto plain = MakeKey(dir.path(), {"ed25519"});
  auto locked = MakeKey(dir.path(), {"rsa", "agent pass phrase", KeyFormat::Pem});
  ASSERT_TRUE(agent->Add(plain));
  EXPECT_FALSE(agent->Add(locked, "not the pass phrase"));
  ASSERT_TRUE(agent->Add(locked, "agent pass phrase"));

  auto fps = agent->Fingerprints();
  std::sort(fps.begin(), fps.end());
  std::vector<std::string> want{Fingerprint(plain), Fingerprint(locked)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(fps, want);
}

TEST(Agent, GivesTheOpenSshClientItsKeys) {
  auto sshd = Sshd::Start();
  ASSERT_NE(sshd, nullptr);
  auto agent = Agent::Start();
  ASSERT_NE(agent, nullptr);
  TempDir dir;
  auto key = MakeKey(dir.path(), {"ecdsa"});
  ASSERT_TRUE(sshd->AuthorizeKey(key));

  // The agent as the OpenSSH tools reach it (on Windows socket() is the
  // pipe the program under test uses, which ssh on Linux cannot open).
  auto args = sshd->ClientArgs({"-o", "IdentityAgent=" + agent->Env().at("SSH_AUTH_SOCK"), "-o", "IdentitiesOnly=no"});
  args.insert(args.end(), {sshd->host(), "echo ok"});
  // An empty agent offers nothing, so the login fails; with the key it works.
  EXPECT_NE(RunCommand(args).exitCode, 0);
  ASSERT_TRUE(agent->Add(key));
  CommandResult r = RunCommand(args);
  EXPECT_EQ(r.exitCode, 0) << r.err << sshd->LogText();
  EXPECT_EQ(r.out, "ok\n");
}

}  // namespace
}  // namespace support
