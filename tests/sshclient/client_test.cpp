// The SSH client against a real OpenSSH sshd: authentication methods and
// their failure kinds, the host-key hook, forwarded streams, keepalives,
// cancellation, and concurrent use of one connection.
#include "sshclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/agent.h"
#include "platform/net.h"
#include "sshclient/client_fixture.h"
#include "sshclient/errors.h"
#include "sshclient/host_key_store.h"
#include "support/agent.h"
#include "support/env.h"
#include "support/fault_proxy.h"
#include "support/keys.h"
#include "support/services.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using sshclient::AuthError;
using sshclient::Config;
using sshclienttest::SshClientTest;
using sshclienttest::readAll;
using sshclienttest::acceptAny;

std::string authKind(const common::Error& e) {
  auto* a = e.Find<AuthError>();
  return a ? a->kind : "";
}

TEST_F(SshClientTest, RefusesBadSettingsBeforeAnyNetworkActivity) {
  struct Case {
    std::function<void(Config&)> change;
    std::string want;
  } cases[] = {
      {[](Config& c) { c.Host = "  "; }, "SSH host is required"},
      {[](Config& c) { c.User = "\t"; }, "SSH username is required"},
      {[](Config& c) { c.HostKeyCheck = nullptr; }, "SSH host key verification is not configured"},
      {[](Config& c) { c.Port = 65536; }, "SSH port 65536 is invalid"},
      {[](Config& c) { c.Port = -1; }, "SSH port -1 is invalid"},
      {[](Config& c) { c.AuthMethod = "Password"; }, "unsupported SSH authentication method \"Password\""},
      {[](Config& c) { c.AuthMethod = "password"; }, "SSH password is required"},
      {[](Config& c) { c.PrivateKeyPath = ""; }, "private key path is required"},
      {[](Config& c) { c.PrivateKeyPath = "/nonexistent/key"; }, "cannot read private key /nonexistent/key"},
      {[](Config& c) { c.AuthMethod = "agent"; }, "SSH agent is unavailable: no SSH agent dialer is configured"},
  };
  // A proxy that holds every connection shows that none of these dialled.
  auto proxy = support::FaultProxy::Start(sshd->port());
  ASSERT_TRUE(proxy);
  proxy->Freeze();
  for (auto& c : cases) {
    Config cfg = keyConfig(proxy->port());
    c.change(cfg);
    auto r = sshclient::Dial({}, cfg);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_EQ(proxy->AcceptedCount(), 0u);

  auto [past, cancel] = common::WithDeadline({}, common::Clock::now() - 1s);
  auto r = sshclient::Dial(past, keyConfig());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is<common::DeadlineExceededError>());
}

TEST_F(SshClientTest, PrivateKeyFormatsAndTheirFailures) {
  // Every container users bring logs in, plain or with its passphrase.
  std::vector<support::KeyOptions> good = {
      {"ed25519"},
      {"ed25519", "correct horse"},
      {"rsa", "", support::KeyFormat::Pem},
      {"rsa", "correct horse", support::KeyFormat::Pem},
      {"ecdsa", "correct horse", support::KeyFormat::Pkcs8},
      {"ecdsa", "", support::KeyFormat::Pkcs8},
  };
  for (const auto& options : good) {
    auto path = support::MakeKey(keys.path(), options);
    ASSERT_TRUE(sshd->AuthorizeKey(path));
    Config cfg = keyConfig();
    cfg.PrivateKeyPath = path.string();
    cfg.Passphrase = options.passphrase;
    auto c = sshclient::Dial({}, cfg);
    ASSERT_TRUE(c) << path << ": " << c.error().Message();
    EXPECT_TRUE((*c)->Close());

    if (options.passphrase.empty()) continue;
    cfg.Passphrase = "";
    auto missing = sshclient::Dial({}, cfg);
    ASSERT_FALSE(missing);
    EXPECT_EQ(authKind(missing.error()), "passphrase_required") << path;
    EXPECT_EQ(missing.error().Message(), "SSH private key passphrase is required");
    cfg.Passphrase = "wrong passphrase";
    auto wrong = sshclient::Dial({}, cfg);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(authKind(wrong.error()), "key_invalid") << path;
    EXPECT_EQ(wrong.error().Message(), "could not decrypt the private key");
  }

  Config cfg = keyConfig();
  cfg.PrivateKeyPath = (keys / "garbage").string();
  support::WriteFile(keys / "garbage", "not a key\n");
  auto garbage = sshclient::Dial({}, cfg);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(authKind(garbage.error()), "key_invalid");
  EXPECT_EQ(garbage.error().Message(), "could not parse the private key");

  // The size limit: exactly 1 MiB is read (and fails to parse), one byte more
  // is refused unread.
  support::WriteFile(keys / "big", std::string(1024 * 1024, 'A'));
  cfg.PrivateKeyPath = (keys / "big").string();
  EXPECT_EQ(sshclient::Dial({}, cfg).error().Message(), "could not parse the private key");
  support::WriteFile(keys / "big", std::string(1024 * 1024 + 1, 'A'));
  EXPECT_EQ(sshclient::Dial({}, cfg).error().Message(), "private key file is too large");

  // A key the server does not know.
  support::KeyOptions strangerSpec;
  strangerSpec.name = "stranger";
  cfg.PrivateKeyPath = support::MakeKey(keys.path(), strangerSpec).string();
  auto stranger = sshclient::Dial({}, cfg);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(authKind(stranger.error()), "auth_failed");
  EXPECT_EQ(stranger.error().Message(), "SSH authentication failed");
}

TEST_F(SshClientTest, PasswordLoginAndAWrongPasswordNeverShown) {
  SKIP_WITHOUT_PASSWORD_LOGIN(*sshd);
  Config cfg = keyConfig();
  cfg.AuthMethod = "password";
  cfg.Password = *sshd->password();
  auto c = sshclient::Dial({}, cfg);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE((*c)->Close());

  cfg.Password = "wrong-" + *sshd->password();
  auto r = sshclient::Dial({}, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(authKind(r.error()), "auth_failed");
  for (const common::Error* e = &r.error(); e; e = e->Cause()) {
    EXPECT_EQ(e->Message().find(cfg.Password), std::string::npos);
  }
}

TEST_F(SshClientTest, AgentWithKeysWithoutKeysAndUnreachable) {
  auto agent = support::Agent::Start();
  ASSERT_TRUE(agent);
  Config cfg = keyConfig();
  cfg.AuthMethod = "agent";
  support::SetEnv("SSH_AUTH_SOCK", agent->socket().string());
  cfg.AgentDial = [] { return platform::DialSSHAgent(); };

  auto empty = sshclient::Dial({}, cfg);
  ASSERT_FALSE(empty);
  EXPECT_EQ(authKind(empty.error()), "agent_unavailable");
  EXPECT_EQ(empty.error().Message(), "SSH agent is unavailable: the SSH agent has no identities");

  ASSERT_TRUE(agent->Add(key));
  auto c = sshclient::Dial({}, cfg);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE((*c)->Close());

  cfg.AgentDial = [] { return common::Result<platform::UniqueFd>(common::Error("SSH agent is not available")); };
  auto gone = sshclient::Dial({}, cfg);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "SSH agent is unavailable: SSH agent is not available");

  // Something that is not an agent at the socket.
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo);
  cfg.AgentDial = [&]() -> common::Result<platform::UniqueFd> {
    return platform::ConnectTCP({}, "127.0.0.1", echo->port(), 2s);
  };
  auto bogus = sshclient::Dial({}, cfg);
  ASSERT_FALSE(bogus);
  EXPECT_EQ(bogus.error().Message(), "SSH agent is unavailable: the SSH agent did not return identities");
}

TEST_F(SshClientTest, HostKeyHookSeesTheServerKeyAndItsRefusalComesBackUnchanged) {
  std::string seenAddress;
  sshclient::PublicKey seenKey;
  Config cfg = keyConfig();
  cfg.HostKeyCheck = [&](const std::string& hostPort, const std::string& remote, const sshclient::PublicKey& k) {
    seenAddress = hostPort;
    seenKey = k;
    EXPECT_EQ(remote, "127.0.0.1:" + std::to_string(sshd->port()));
    return common::Status(sshclient::MakeHostKeyError(
        {.kind = "unknown", .address = "[127.0.0.1]:1", .keyType = k.type, .fingerprint = k.Fingerprint()}));
  };
  auto r = sshclient::Dial({}, cfg);
  ASSERT_FALSE(r);
  auto* hk = r.error().Find<sshclient::HostKeyError>();
  ASSERT_NE(hk, nullptr);
  EXPECT_EQ(hk->kind, "unknown");
  EXPECT_EQ(seenAddress, "127.0.0.1:" + std::to_string(sshd->port()));
  std::string line = support::ReadFile(sshd->HostKeyPub(seenKey.type == "ssh-rsa" ? "rsa" : "ed25519"));
  EXPECT_EQ(line.substr(0, line.find(' ', line.find(' ') + 1)), seenKey.AuthorizedForm());
}

TEST_F(SshClientTest, ForwardedStreamsCarryDataBothWaysWithHalfClose) {
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo);
  auto client = connect();
  ASSERT_TRUE(client);

  auto s = client->DialTCP({}, "127.0.0.1", echo->port());
  ASSERT_TRUE(s) << s.error().Message();
  // More than the SSH window and the socket buffers, so backpressure is hit
  // in both directions while the writer is still writing.
  std::string payload(8 * 1024 * 1024, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);
  std::string echoed;
  std::thread reader([&] { echoed = readAll(*s); });
  ASSERT_TRUE(s->Write(payload));
  s->CloseWrite();
  reader.join();
  EXPECT_EQ(echoed.size(), payload.size());
  EXPECT_TRUE(echoed == payload);

  auto refused = client->DialTCP({}, "127.0.0.1", support::ClosedPort());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("forward to 127.0.0.1:", 0), 0u) << refused.error().Message();
  EXPECT_FALSE(client->Probe({}, "127.0.0.1", support::ClosedPort()));
  auto probed = client->Probe({}, "127.0.0.1", echo->port());
  EXPECT_TRUE(probed) << probed.error().Message();
}

TEST_F(SshClientTest, ForwardHandsALocalSocketToTheLoop) {
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo);
  auto client = connect();
  ASSERT_TRUE(client);
  auto pair = platform::StreamPair();
  ASSERT_TRUE(pair);
  std::atomic<bool> done{false};
  ASSERT_TRUE(client->Forward({}, "127.0.0.1", echo->port(), std::move(pair->first), [&] { done = true; }));
  sshclient::Stream local(std::move(pair->second));
  ASSERT_TRUE(local.Write("ping"));
  local.CloseWrite();
  EXPECT_EQ(readAll(local), "ping");
  for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done);
}

TEST_F(SshClientTest, CancelledDialTCPClosesItsLateChannel) {
  auto echo = support::EchoServer::Start();
  auto proxy = support::FaultProxy::Start(sshd->port());
  ASSERT_TRUE(echo && proxy);
  auto c = sshclient::Dial({}, keyConfig(proxy->port()));
  ASSERT_TRUE(c) << c.error().Message();
  proxy->Freeze();
  auto [token, cancel] = common::WithCancel({});
  std::thread canceller([c2 = cancel] {
    std::this_thread::sleep_for(200ms);
    c2();
  });
  auto s = (*c)->DialTCP(token, "127.0.0.1", echo->port());
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is<common::CancelledError>());
  proxy->Pass();
  // The server opens the channel late; the client closes it at once.
  for (int i = 0; i < 500 && echo->AcceptedCount() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(echo->AcceptedCount(), 1u);
  for (int i = 0; i < 500 && echo->ConnectionCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(echo->ConnectionCount(), 0u);
  EXPECT_TRUE((*c)->KeepAlive());
}

TEST_F(SshClientTest, KeepAliveAnsweredAndAFrozenServerDetected) {
  auto proxy = support::FaultProxy::Start(sshd->port());
  ASSERT_TRUE(proxy);
  auto c = sshclient::Dial({}, keyConfig(proxy->port()));
  ASSERT_TRUE(c) << c.error().Message();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*c)->KeepAlive()) << i;
  proxy->Freeze();
  auto start = common::Clock::now();
  auto r = (*c)->KeepAlive();
  auto took = common::Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "SSH keepalive timed out");
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 12s);
}

TEST_F(SshClientTest, ConcurrentStreamsAndKeepalivesOnOneConnection) {
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo);
  auto client = connect();
  ASSERT_TRUE(client);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto s = client->DialTCP({}, "127.0.0.1", echo->port());
        if (!s) continue;
        std::string msg(100000 + t * 1000 + i, static_cast<char>('a' + t));
        std::string got;
        std::thread r([&] { got = readAll(*s); });
        bool wrote = s->Write(msg).ok();
        s->CloseWrite();
        r.join();
        if (wrote && got == msg) ++ok;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(client->KeepAlive());
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 40);
}

TEST_F(SshClientTest, CloseFromSeveralThreadsAndWaitAfterTheServerDies) {
  auto client = connect();
  ASSERT_TRUE(client);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ok += client->Close().ok(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_TRUE(client->Ended());
  EXPECT_EQ(client->KeepAlive().error().Message(), "SSH connection is closed");
  EXPECT_EQ(client->DialTCP({}, "127.0.0.1", 1).error().Message(), "forward to 127.0.0.1:1: SSH connection is closed");

  auto other = connect();
  ASSERT_TRUE(other);
  sshd->Kill();
  auto start = common::Clock::now();
  EXPECT_FALSE(other->Wait());
  EXPECT_LT(common::Clock::now() - start, 5s);
  EXPECT_TRUE(other->Close());
}

TEST_F(SshClientTest, TrustOnFirstUseAgainstARealServer) {
  support::TempDir config;
  std::string own = (config / "known_hosts").string();
  std::string user = (config / "user_known_hosts").string();
  auto store = sshclient::NewHostKeyStore(own, {user});
  ASSERT_TRUE(store);
  auto dial = [&] {
    auto check = (*store)->Callback();
    EXPECT_TRUE(check);
    Config cfg = keyConfig();
    cfg.HostKeyCheck = *check;
    return sshclient::Dial({}, cfg);
  };
  std::string address = "[127.0.0.1]:" + std::to_string(sshd->port());

  auto first = dial();
  ASSERT_FALSE(first);
  auto* unknown = first.error().Find<sshclient::HostKeyError>();
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->kind, "unknown");
  EXPECT_EQ(unknown->address, address);
  EXPECT_EQ(unknown->line.rfind(address + " ", 0), 0u);
  ASSERT_TRUE((*store)->Approve(address, unknown->fingerprint));
  auto second = dial();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE((*second)->Close());

  // A different key for this server in the user's own file: refused as
  // changed, naming that file, and the user's file is never written.
  ASSERT_TRUE((*store)->Forget(address));
  std::string other = support::MakeKey(keys.path(), {"ed25519"}).string();
  std::string otherLine = support::PublicKeyLine(other);
  otherLine = otherLine.substr(0, otherLine.rfind(' '));
  support::WriteFile(user, address + " " + otherLine + "\n");
  auto before = support::ReadFile(user);
  store = sshclient::NewHostKeyStore(own, {user});
  ASSERT_TRUE(store);
  auto changed = dial();
  ASSERT_FALSE(changed);
  auto* hk = changed.error().Find<sshclient::HostKeyError>();
  ASSERT_NE(hk, nullptr);
  EXPECT_EQ(hk->kind, "changed");
  EXPECT_EQ(hk->expectedFile, user);
  EXPECT_FALSE((*store)->Approve(address, hk->fingerprint));
  EXPECT_EQ(support::ReadFile(user), before);

  // Revoked anywhere beats everything.
  std::string serverKey = support::ReadFile(sshd->HostKeyPub("ed25519"));
  serverKey = serverKey.substr(0, serverKey.find(' ', serverKey.find(' ') + 1));
  support::WriteFile(user, "@revoked * " + serverKey + "\n" + address + " " + serverKey + "\n");
  auto revoked = dial();
  ASSERT_FALSE(revoked);
  ASSERT_NE(revoked.error().Find<sshclient::HostKeyError>(), nullptr);
  EXPECT_EQ(revoked.error().Find<sshclient::HostKeyError>()->kind, "revoked");
}

TEST_F(SshClientTest, HandshakeBoundedByTheTimeLimit) {
  auto proxy = support::FaultProxy::Start(sshd->port());
  ASSERT_TRUE(proxy);
  proxy->Freeze();
  Config cfg = keyConfig(proxy->port());
  cfg.Timeout = 20s;
  auto [token, cancel] = common::WithTimeout({}, 1500ms);
  auto start = common::Clock::now();
  auto r = sshclient::Dial(token, cfg);
  auto took = common::Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "SSH handshake failed: i/o timeout");
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 5s);
}

TEST_F(SshClientTest, SubsystemChannelSpeaksToTheServer) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto s = client->OpenSubsystem({}, "sftp");
  ASSERT_TRUE(s) << s.error().Message();
  // SSH_FXP_INIT for version 3; the server answers SSH_FXP_VERSION.
  const std::uint8_t init[] = {0, 0, 0, 5, 1, 0, 0, 0, 3};
  ASSERT_TRUE(s->Write(init));
  std::uint8_t reply[9];
  size_t got = 0;
  while (got < sizeof reply) {
    auto n = s->Read({reply + got, sizeof reply - got});
    ASSERT_TRUE(n && *n > 0);
    got += *n;
  }
  EXPECT_EQ(reply[4], 2);
  EXPECT_EQ(reply[8], 3);
  EXPECT_FALSE(client->OpenSubsystem({}, "no-such-subsystem"));
}

}  // namespace
