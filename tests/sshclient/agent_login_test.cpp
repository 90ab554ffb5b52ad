// Logging in with an agent that holds many keys, against an sshd that
// closes the login after a few refused ones (MaxAuthTries), as servers with
// default settings do: the dial ends as soon as the server closes it, says
// why, and a profile that names its key offers the agent's copy of that key
// alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/agent.h"
#include "sshclient/client.h"
#include "sshclient/errors.h"
#include "support/agent.h"
#include "support/env.h"
#include "support/key_login.h"
#include "support/keys.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sshclient::Config;

// Eight keys in a real agent, in the order ssh-add loaded them: six the
// server does not know, then two it takes, both encrypted so that only the
// agent can sign with them. "openssh" has lost its ".pub" (its key file
// shows the public half in the clear); "pem" keeps it (its encrypted file
// shows nothing).
class AgentLoginTest : public ::testing::Test {
 protected:
  static constexpr int kMaxAuthTries = 6;
  static constexpr const char* kPassphrase = "agent-only pass";

  void SetUp() override {
    sshd = support::Sshd::Start({.extraConfig = {"MaxAuthTries " + std::to_string(kMaxAuthTries)}});
    ASSERT_TRUE(sshd);
    agent = support::Agent::Start();
    ASSERT_TRUE(agent);
    for (int i = 0; i < 6; ++i) {
      support::KeyOptions o;
      o.name = "stranger" + std::to_string(i);
      fs::path k = support::MakeKey(keys.path(), o);
      ASSERT_TRUE(agent->Add(k));
    }
    support::KeyOptions o("ed25519", kPassphrase);
    o.name = "openssh";
    openssh = support::MakeKey(keys.path(), o);
    support::KeyOptions p("ecdsa", kPassphrase, support::KeyFormat::Pem);
    p.name = "pem";
    pem = support::MakeKey(keys.path(), p);
    for (const fs::path& k : {openssh, pem}) {
      ASSERT_TRUE(sshd->AuthorizeKey(k));
      ASSERT_TRUE(agent->Add(k, kPassphrase));
    }
    fs::remove(openssh.string() + ".pub");
    ASSERT_EQ(agent->Fingerprints().size(), 8u);
    support::SetEnv("SSH_AUTH_SOCK", agent->socket().string());
  }
  void TearDown() override { support::UnsetEnv("SSH_AUTH_SOCK"); }

  Config config(const std::string& method, const fs::path& key = {}) const {
    Config c = support::KeyLoginConfig(*sshd, key);
    c.AuthMethod = method;
    // The default limit, as a profile has it: the failure must not wait for it.
    c.Timeout = 20s;
    c.AgentDial = [] { return platform::DialSSHAgent(); };
    return c;
  }

  support::TempDir keys;
  std::unique_ptr<support::Sshd> sshd;
  std::unique_ptr<support::Agent> agent;
  fs::path openssh, pem;
};

TEST_F(AgentLoginTest, TheServerClosingTheLoginEndsTheDialAtOnceAndSaysHowToGetPast) {
  auto started = std::chrono::steady_clock::now();
  auto r = sshclient::Dial({}, config("agent"));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "The server closed the login after 6 keys from the agent were refused. Name the key to use in the "
            "connection's private key field.");
  const auto* auth = r.error().Find<sshclient::AuthError>();
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->kind, sshclient::authkind::AuthFailed);
  // Well inside the 20 s limit; each refused key costs one round trip.
  EXPECT_LT(took, 10s);
}

TEST_F(AgentLoginTest, AProfileThatNamesItsKeyOffersTheAgentsCopyAlone) {
  for (const fs::path& key : {openssh, pem}) {
    // No passphrase: the key file cannot sign, only the agent can.
    auto c = sshclient::Dial({}, config("privatekey", key));
    ASSERT_TRUE(c) << key << ": " << c.error().Message();
    EXPECT_TRUE((*c)->Close());
  }
  // sshd took each login at the first key offered.
  EXPECT_EQ(sshd->LogText().find("Failed publickey"), std::string::npos) << sshd->LogText();

  // A key the agent does not hold is read from its file as before.
  support::KeyOptions o("ed25519", "file pass");
  o.name = "fileonly";
  fs::path fileOnly = support::MakeKey(keys.path(), o);
  ASSERT_TRUE(sshd->AuthorizeKey(fileOnly));
  Config c = config("privatekey", fileOnly);
  auto asked = sshclient::Dial({}, c);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().Message(), "SSH private key passphrase is required");
  c.Passphrase = "file pass";
  auto byFile = sshclient::Dial({}, c);
  ASSERT_TRUE(byFile) << byFile.error().Message();
  EXPECT_TRUE((*byFile)->Close());
}

// A server that closes the login for another method says so in its words,
// at once.
TEST_F(AgentLoginTest, AServerGoodbyeDuringALoginIsReportedInItsWords) {
  auto strict = support::Sshd::Start({.extraConfig = {"MaxAuthTries 1"}});
  ASSERT_TRUE(strict);
  support::KeyOptions o;
  o.name = "unknown";
  Config c = support::KeyLoginConfig(*strict, support::MakeKey(keys.path(), o));
  c.Timeout = 20s;
  auto started = std::chrono::steady_clock::now();
  auto r = sshclient::Dial({}, c);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "SSH handshake failed: the server closed the connection: Too many authentication failures");
  EXPECT_LT(took, 10s);
}

}  // namespace
