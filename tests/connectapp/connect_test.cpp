// The connect flow: finding the secrets, turning failures into results, and
// tunnels against a real sshd.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core_fixture.h"
#include "sshclient/errors.h"
#include "support/eventually.h"
#include "support/keys.h"
#include "support/net.h"
#include "support/services.h"
#include "support/sshd.h"
#include "support/threaded_server.h"

namespace {

using connectapp::ConnectResult;
using connectapp::SecretInput;
using coretest::CoreTest;
using namespace std::chrono_literals;

TEST_F(CoreTest, ResolveTakesTypedThenSavedSecrets) {
  profiles::Profile pw = saved(backup("PW"), {.Password = "saved-pw", .Passphrase = "saved-pp", .SavePassword = true,
                                              .SavePassphrase = true});
  profiles::Profile key = postgres("Key");
  key.AuthMethod = "privatekey";
  key.PrivateKeyPath = "/nonexistent/id_ed25519";
  key = saved(key, {.Passphrase = "saved-pp", .SavePassphrase = true});
  profiles::Profile agent = saved(postgres("Agent"), {.Password = "agent-pw", .SavePassword = true});
  profiles::Profile bare = saved(backup("Bare"));

  struct Case {
    const char* what;
    const profiles::Profile& profile;
    SecretInput input;
    std::string password, passphrase;
  };
  const Case cases[] = {
      {"saved password", pw, {}, "saved-pw", ""},
      {"typed password wins", pw, {.Password = "typed"}, "typed", ""},
      {"saved passphrase for a key", key, {}, "", "saved-pp"},
      {"typed passphrase wins", key, {.Passphrase = "typed-pp"}, "", "typed-pp"},
      {"agent reads nothing", agent, {}, "", ""},
      {"typed texts pass through for an agent", agent, {.Password = "a", .Passphrase = "b"}, "a", "b"},
      {"a key without a saved passphrase needs none yet", saved(postgres("K2")), {}, "", ""},
  };
  for (const Case& c : cases) {
    auto r = core->resolve(c.input, c.profile);
    auto* s = std::get_if<connectapp::Core::ResolvedSecrets>(&r);
    ASSERT_TRUE(s) << c.what;
    EXPECT_EQ(s->password, c.password) << c.what;
    EXPECT_EQ(s->passphrase, c.passphrase) << c.what;
  }
  auto ask = core->resolve({.SavePassword = true}, bare);
  auto* r = std::get_if<ConnectResult>(&ask);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->NeedsPassword);
  EXPECT_FALSE(r->OK);
  EXPECT_EQ(r->Message, "SSH password is required");
}

TEST_F(CoreTest, FailuresBecomeResultsTheUICanActOn) {
  profiles::Profile byPassword = saved(backup("P"));
  profiles::Profile byKey = postgres("K");
  byKey.AuthMethod = "privatekey";
  byKey.PrivateKeyPath = "/k";
  byKey = saved(byKey);

  sshclient::HostKeyError unknown{.kind = "unknown", .address = "[127.0.0.1]:2222", .keyType = "ssh-ed25519",
                                  .fingerprint = "SHA256:new"};
  sshclient::HostKeyError changed{.kind = "changed", .address = "[127.0.0.1]:2222", .keyType = "ssh-ed25519",
                                  .fingerprint = "SHA256:new", .expectedFingerprint = "SHA256:old"};
  sshclient::HostKeyError revoked{.kind = "revoked", .address = "[127.0.0.1]:2222", .keyType = "ssh-rsa",
                                  .fingerprint = "SHA256:bad"};
  auto wrapped = [](common::Error e) { return common::Wrap(common::Wrap(std::move(e), "ssh dial"), "first connect"); };

  struct Case {
    const char* what;
    common::Error err;
    const profiles::Profile& profile;
    bool hostApproval, hostChanged, password, passphrase;
    std::string keyType, fingerprint, expected, message;
    std::string logLine;
  };
  const profiles::Profile byAgent = saved(postgres("A"));
  const std::string P = byPassword.ID, K = byKey.ID, A = byAgent.ID;
  const Case cases[] = {
      {"unknown host key", wrapped(sshclient::MakeHostKeyError(unknown)), byPassword, true, false, false, false,
       "ssh-ed25519", "SHA256:new", "", unknown.Text(), "host key unknown for profile " + P},
      {"changed host key", wrapped(sshclient::MakeHostKeyError(changed)), byKey, false, true, false, false,
       "ssh-ed25519", "SHA256:new", "SHA256:old", changed.Text(), "host key changed for profile " + K},
      {"revoked host key", sshclient::MakeHostKeyError(revoked), byKey, false, false, false, false, "ssh-rsa",
       "SHA256:bad", "", revoked.Text(), "host key revoked for profile " + K},
      {"refused password", wrapped(sshclient::MakeAuthError("auth_failed")), byPassword, false, false, true, false, "",
       "", "", "SSH authentication failed. Enter the password to try again.",
       "connect failed for profile " + P + ": SSH authentication failed. Enter the password to try again."},
      {"refused key", wrapped(sshclient::MakeAuthError("auth_failed")), byKey, false, false, false, false, "", "", "",
       "SSH authentication failed", "connect failed for profile " + K + ": SSH authentication failed"},
      {"password required", wrapped(sshclient::MakeAuthError("password_required")), byPassword, false, false, true,
       false, "", "", "", "SSH password is required",
       "connect failed for profile " + P + ": SSH password is required"},
      {"password required of a key profile", sshclient::MakeAuthError("password_required"), byKey, false, false,
       false, false, "", "", "", "SSH password is required",
       "connect failed for profile " + K + ": SSH password is required"},
      {"passphrase required", wrapped(sshclient::MakeAuthError("passphrase_required")), byKey, false, false, false,
       true, "", "", "", "SSH private key passphrase is required",
       "connect failed for profile " + K + ": SSH private key passphrase is required"},
      {"agent unavailable",
       wrapped(sshclient::MakeAuthError("agent_unavailable", common::Error("SSH agent is not available"))), byKey,
       false, false, false, false, "", "", "", "SSH agent is unavailable: SSH agent is not available",
       "connect failed for profile " + K + ": SSH agent is unavailable: SSH agent is not available"},
      {"the server closed the login after agent keys",
       wrapped(sshclient::MakeAgentKeysRefusedError(
           6, common::Error("SSH handshake failed: the server closed the connection: Too many authentication failures"))),
       byAgent, false, false, false, false, "", "", "",
       "The server closed the login after 6 keys from the agent were refused. Name the key to use in the "
       "connection's private key field.",
       "connect failed for profile " + A +
           ": The server closed the login after 6 keys from the agent were refused. Name the key to use in the "
           "connection's private key field."},
      {"any other error keeps no secret", common::Error("dial: server said hunter2 and pass phrase 9"), byKey, false,
       false, false, false, "", "", "", "dial: server said [redacted] and [redacted]",
       "connect failed for profile " + K + ": dial: server said [redacted] and [redacted]"},
  };
  tunnel::Status status = tunnel::DefaultStatus("x");
  status.State = "error";
  for (const Case& c : cases) {
    ConnectResult r = core->failed(c.err, status, c.profile, "hunter2", "pass phrase 9");
    EXPECT_FALSE(r.OK) << c.what;
    EXPECT_EQ(r.Status.State, "error") << c.what;
    EXPECT_EQ(r.NeedsHostApproval, c.hostApproval) << c.what;
    EXPECT_EQ(r.HostKeyChanged, c.hostChanged) << c.what;
    EXPECT_EQ(r.NeedsPassword, c.password) << c.what;
    EXPECT_EQ(r.NeedsPassphrase, c.passphrase) << c.what;
    EXPECT_EQ(r.KeyType, c.keyType) << c.what;
    EXPECT_EQ(r.Fingerprint, c.fingerprint) << c.what;
    EXPECT_EQ(r.ExpectedFingerprint, c.expected) << c.what;
    EXPECT_EQ(r.Message, c.message) << c.what;
    ASSERT_FALSE(log->Lines().empty());
    EXPECT_EQ(log->Lines().back(), c.logLine) << c.what;
  }
}

TEST_F(CoreTest, ConnectAsksForAPasswordWithoutDialling) {
  std::string id = saved(backup()).ID;
  size_t before = log->Lines().size();
  auto r = core->Connect(id, {.SavePassword = true, .ClearPassphrase = true});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->OK);
  EXPECT_TRUE(r->NeedsPassword);
  EXPECT_EQ(r->Message, "SSH password is required");
  EXPECT_EQ(r->Status.State, "disconnected");
  EXPECT_EQ(r->Status.ProfileID, id);
  EXPECT_EQ(log->Lines().size(), before);

  auto unknown = core->Connect("feed", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "connection feed was not found");
}

TEST_F(CoreTest, ASecretStoreFailureIsAResult) {
  open(std::make_shared<credentials::Unavailable>(common::Error("the keyring is locked")));
  auto v = core->SaveProfile(postgres(), {});
  ASSERT_TRUE(v);
  auto r = core->Connect(v->Profile.ID, {.Password = "pw", .SavePassword = true});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->OK);
  EXPECT_EQ(r->Message, "the keyring is locked");
  EXPECT_EQ(r->Status.State, "disconnected");
}

// A server that takes the connection and never answers (a frozen link, a
// black-holed host) holds the dial in the SSH handshake. Neither Disconnect
// nor Quit may wait out the connect time limit, and the Connect ends with
// the cancellation.
TEST_F(CoreTest, DisconnectOrQuitDuringAConnectStuckInTheHandshakeReturnsAtOnce) {
  auto silent = support::ThreadedServer::Start(&support::ThreadedServer::HoldOpen);
  ASSERT_TRUE(silent);
  for (bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit" : "disconnect");
    profiles::Profile p = backup(quit ? "Q" : "D");
    p.SSHPort = silent->port();
    p.LocalPort = support::FindFreePort();
    p.ConnectTimeoutSec = 20;
    std::string id = saved(p).ID;
    size_t before = silent->AcceptedCount();

    auto connect = std::async(std::launch::async, [&] { return core->Connect(id, {.Password = "pw"}); });
    ASSERT_TRUE(support::Eventually([&] { return silent->AcceptedCount() == before + 1; }, 10s))
        << "the dial never reached the server";

    auto asked = std::chrono::steady_clock::now();
    if (quit) {
      core->Shutdown();
    } else {
      auto stopped = core->Disconnect(id);
      ASSERT_TRUE(stopped);
      EXPECT_EQ(stopped->State, "disconnected");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    ASSERT_EQ(connect.wait_for(2s), std::future_status::ready) << "Connect did not end with the stop";
    auto r = connect.get();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->OK);
    EXPECT_EQ(r->Message, common::Cancelled().Message());
    EXPECT_FALSE(core->HasActiveTunnels());
  }
}

class CoreWithSshd : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    sshd = support::Sshd::Start({.hostKeyTypes = {"ed25519"}});
    ASSERT_TRUE(sshd);
    service = support::HttpServer::Start();
    ASSERT_TRUE(service);
    key = support::MakeKey(keys.path());
    ASSERT_TRUE(sshd->AuthorizeKey(key));
  }

  profiles::Profile profile(std::string type, std::string auth, int localPort) {
    profiles::Profile p{.Name = type, .Type = type, .SSHHost = "127.0.0.1", .SSHPort = sshd->port(),
                        .Username = sshd->user(), .AuthMethod = auth, .RemoteHost = "127.0.0.1",
                        .RemotePort = service->port(), .LocalPort = localPort, .ConnectTimeoutSec = 15};
    if (auth == "privatekey") p.PrivateKeyPath = key.string();
    return saved(p);
  }

  // Approves the server's key through a first Connect.
  void trust(const std::string& id, const SecretInput& input = {}) {
    auto first = core->Connect(id, input);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->NeedsHostApproval) << first->Message;
    ASSERT_TRUE(core->ApproveHostKey(id, first->Fingerprint));
  }

  support::TempDir keys;
  std::unique_ptr<support::Sshd> sshd;
  std::unique_ptr<support::HttpServer> service;
  std::filesystem::path key;
};

TEST_F(CoreWithSshd, ARefusedPasswordIsSavedAnywayAndAskedForAgain) {
  SKIP_WITHOUT_PASSWORD_LOGIN(*sshd);
  std::string id = profile("postgres", "password", support::FindFreePort()).ID;
  trust(id, {.Password = "unsaved"});
  auto r = core->Connect(id, {.Password = "not-the-password", .SavePassword = true});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->OK);
  EXPECT_TRUE(r->NeedsPassword);
  EXPECT_EQ(r->Message, "SSH authentication failed. Enter the password to try again.");
  EXPECT_EQ(*core->Secrets->Get(credentials::PasswordAccount(id)), "not-the-password");
  r = core->Connect(id, {.Password = *sshd->password(), .SavePassword = true, .ClearPassword = true});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->OK) << r->Message;
  EXPECT_EQ(*core->Secrets->Get(credentials::PasswordAccount(id)), *sshd->password());
  for (const std::string& line : log->Lines()) {
    EXPECT_EQ(line.find(*sshd->password()), std::string::npos) << line;
    EXPECT_EQ(line.find("not-the-password"), std::string::npos) << line;
  }
}

TEST_F(CoreWithSshd, ABrowserThatCannotOpenStillConnects) {
  browserWorks = false;
  int port = support::FindFreePort();
  std::string id = profile("backup", "privatekey", port).ID;
  trust(id);
  auto r = core->Connect(id, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->Message, "Connected. The browser could not be opened.");
  EXPECT_EQ(r->Status.Message, "Connected. The browser could not be opened.");
  EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_TRUE(core->HasActiveTunnels());
  // Deleting the profile stops its tunnel first.
  ASSERT_TRUE(core->DeleteProfile(id));
  EXPECT_FALSE(core->HasActiveTunnels());
  EXPECT_FALSE(support::ConnectLoopback(port).valid());
}

TEST_F(CoreWithSshd, ALocalPortHeldByAnotherTunnelIsAResult) {
  int port = support::FindFreePort();
  std::string first = profile("postgres", "privatekey", port).ID;
  trust(first);
  auto r = core->Connect(first, {});
  ASSERT_TRUE(r && r->OK);
  std::string second = profile("backup", "privatekey", port).ID;
  r = core->Connect(second, {});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->OK);
  EXPECT_FALSE(r->Message.empty());
  EXPECT_NE(r->Message.find(std::to_string(port)), std::string::npos) << r->Message;
  EXPECT_TRUE(opened.empty());
  // A service that is not reachable behind sshd opens no browser either.
  core->Shutdown();
  EXPECT_FALSE(core->HasActiveTunnels());
}

TEST_F(CoreWithSshd, NoBrowserWhenTheServiceDoesNotAnswer) {
  int port = support::FindFreePort();
  profiles::Profile p = profile("backup", "privatekey", port);
  p.RemotePort = support::ClosedPort();
  std::string id = saved(p).ID;
  trust(id);
  auto r = core->Connect(id, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->OK) << r->Message;
  EXPECT_FALSE(r->Status.RemoteReachable);
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(log->Count("connected profile " + id + " listener=127.0.0.1:" + std::to_string(port) + " remote=false"), 1u);
}

}  // namespace
