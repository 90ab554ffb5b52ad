#include "support/sshd.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/fault_proxy.h"
#include "support/keys.h"
#include "support/net.h"
#include "support/services.h"

namespace support {
namespace {

using namespace std::chrono_literals;

// Runs `command` through the OpenSSH client, logging in with `key`.
CommandResult sshRun(const Sshd& sshd, const std::filesystem::path& key, const std::string& command,
                     const std::vector<std::string>& options = {}) {
  auto args = sshd.ClientArgs(options);
  args.insert(args.end(), {"-i", key.string(), sshd.host(), command});
  return RunCommand(args);
}

// How a connection ends, after whatever was still in flight: Eof, Error
// (reset) or Timeout when it stays open.
ReadResult::Outcome endOf(int fd) {
  for (;;) {
    auto r = ReadSome(fd, 10s);
    if (r.outcome != ReadResult::Outcome::Data) return r.outcome;
  }
}

class SshdTest : public testing::Test {
 protected:
  void SetUp() override {
    sshd = Sshd::Start(options());
    ASSERT_NE(sshd, nullptr);
    key = MakeKey(keys.path(), {"ed25519"});
    ASSERT_TRUE(sshd->AuthorizeKey(key));
  }
  virtual SshdOptions options() { return {}; }

  TempDir keys;
  std::filesystem::path key;
  std::unique_ptr<Sshd> sshd;
};

TEST_F(SshdTest, LogsInWithAuthorizedKeysOnly) {
  CommandResult r = sshRun(*sshd, key, "echo ok; id -un");
  ASSERT_EQ(r.exitCode, 0) << r.err << "\n" << sshd->LogText();
  EXPECT_EQ(r.out, "ok\n" + sshd->user() + "\n");

  auto stranger = MakeKey(keys.path(), {"rsa"});
  EXPECT_EQ(sshRun(*sshd, stranger, "echo ok").exitCode, 255);
  ASSERT_TRUE(sshd->AuthorizeKey(stranger.string() + ".pub"));
  EXPECT_EQ(sshRun(*sshd, stranger, "echo ok").out, "ok\n");
}

TEST_F(SshdTest, LogsInWithThePassword) {
  SKIP_WITHOUT_PASSWORD_LOGIN(*sshd);
  auto script = WriteAskpassScript(keys.path());
  auto args = sshd->ClientArgs({"-o", "BatchMode=no", "-o", "PreferredAuthentications=password", "-o",
                                "NumberOfPasswordPrompts=1"});
  args.insert(args.end(), {sshd->host(), "echo ok"});
  CommandResult good = RunCommand(args, "", AskpassEnv(script, *sshd->password()));
  EXPECT_EQ(good.exitCode, 0) << good.err << "\n" << sshd->LogText();
  EXPECT_EQ(good.out, "ok\n");
  EXPECT_EQ(RunCommand(args, "", AskpassEnv(script, "wrong")).exitCode, 255);

  SshdOptions noPasswords;
  noPasswords.passwordLogin = PasswordLogin::Refused;
  auto refusing = Sshd::Start(noPasswords);
  ASSERT_NE(refusing, nullptr);
  EXPECT_FALSE(refusing->password().has_value());
  auto refusedArgs = refusing->ClientArgs({"-o", "BatchMode=no", "-o", "PreferredAuthentications=password"});
  refusedArgs.insert(refusedArgs.end(), {refusing->host(), "echo ok"});
  EXPECT_EQ(RunCommand(refusedArgs, "", AskpassEnv(script, *sshd->password())).exitCode, 255);
}

TEST_F(SshdTest, ServesSftp) {
  std::vector<std::string> args{"sftp", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
                                "UserKnownHostsFile=/dev/null", "-o", "IdentityAgent=none", "-o", "BatchMode=yes",
                                "-P", std::to_string(sshd->port()), "-i", key.string(), "-b", "-",
                                sshd->user() + "@" + sshd->host()};
  CommandResult r = RunCommand(args, "ls " + PeerPath(sshd->dir().path()) + "\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("authorized_keys"), std::string::npos) << r.out;
}

TEST_F(SshdTest, ForwardsTcpToLoopbackServices) {
  auto echo = EchoServer::Start();
  auto http = HttpServer::Start();
  ASSERT_NE(echo, nullptr);
  ASSERT_NE(http, nullptr);
  int echoLocal = FindFreePort(), httpLocal = FindFreePort();
  auto args = sshd->ClientArgs({"-o", "ExitOnForwardFailure=yes"});
  args.insert(args.end(), {"-N", "-i", key.string(), "-L",
                           "127.0.0.1:" + std::to_string(echoLocal) + ":127.0.0.1:" + std::to_string(echo->port()),
                           "-L",
                           "127.0.0.1:" + std::to_string(httpLocal) + ":127.0.0.1:" + std::to_string(http->port()),
                           sshd->host()});
  auto ssh = ChildProcess::Spawn(args, {}, keys.path() / "ssh.log");
  ASSERT_TRUE(ssh.has_value());
  ASSERT_TRUE(WaitForPort(httpLocal, 15s)) << ReadFile(keys.path() / "ssh.log");

  Fd e = ConnectLoopback(echoLocal);
  ASSERT_TRUE(SendAll(e.get(), "through the tunnel"));
  EXPECT_EQ(ReadExactly(e.get(), 18, 10s), "through the tunnel");

  Fd h = ConnectLoopback(httpLocal);
  ASSERT_TRUE(SendAll(h.get(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = ReadToEof(h.get(), 10s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->find("\r\n\r\nzevrin-test-ok"), std::string::npos) << *reply;
}

TEST_F(SshdTest, AcceptsManyConnectionsAtOnce) {
  // sshd's default MaxStartups drops some unauthenticated connections past
  // ten; the fixture's tests open dozens.
  std::vector<Fd> conns;
  for (int i = 0; i < 40; ++i) {
    conns.push_back(ConnectLoopback(sshd->port()));
    ASSERT_TRUE(conns.back().valid());
  }
  for (auto& c : conns) {
    auto banner = ReadExactly(c.get(), 8, 10s);
    EXPECT_EQ(banner, "SSH-2.0-");
  }
}

TEST_F(SshdTest, StopAndKillEndLiveSessionsAndRestartKeepsPortAndKeys) {
  const int port = sshd->port();
  const std::string hostLine = sshd->KnownHostsLine("ed25519");
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "Kill" : "Stop");
    auto args = sshd->ClientArgs();
    args.insert(args.end(), {"-i", key.string(), sshd->host(), "echo started; exec sleep 60"});
    auto session = ChildProcess::Spawn(args, {}, keys.path() / "session.log");
    ASSERT_TRUE(session.has_value());
    for (int i = 0; i < 1000 && ReadFile(keys.path() / "session.log").find("started") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    Fd raw = ConnectLoopback(port);
    ASSERT_EQ(ReadExactly(raw.get(), 8, 10s), "SSH-2.0-");

    hard ? sshd->Kill() : sshd->Stop();
    EXPECT_FALSE(sshd->Running());
    EXPECT_TRUE(session->Wait(10s).has_value()) << "the ssh session outlived its server";
    auto end = endOf(raw.get());
    EXPECT_TRUE(end == ReadResult::Outcome::Eof || end == ReadResult::Outcome::Error);
    EXPECT_FALSE(ConnectLoopback(port).valid());

    ASSERT_TRUE(sshd->Restart());
    EXPECT_EQ(sshd->port(), port);
    EXPECT_EQ(sshd->KnownHostsLine("ed25519"), hostLine);
    EXPECT_EQ(sshRun(*sshd, key, "echo ok").out, "ok\n");
  }
}

TEST_F(SshdTest, KillRightAfterALoginLeavesNoConnectionBehind) {
  // sshd logs "Accepted publickey" just before its monitor forks the user's
  // session process; a kill in that moment must not orphan the new process,
  // which would hold the client's connection open.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    size_t logStart = sshd->LogText().size();
    auto args = sshd->ClientArgs();
    args.insert(args.end(), {"-i", key.string(), sshd->host(), "exec sleep 60"});
    auto session = ChildProcess::Spawn(args);
    ASSERT_TRUE(session.has_value());
    // Spin rather than sleep: the moment lasts well under a millisecond.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sshd->LogText().find("Accepted publickey", logStart) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
    }
    sshd->Kill();
    EXPECT_TRUE(session->Wait(5s).has_value()) << "the ssh session outlived its killed server";
    ASSERT_TRUE(sshd->Restart());
  }
}

TEST_F(SshdTest, ClientKeepAlivesNoticeAFrozenPathButNotAPassingOne) {
  auto proxy = FaultProxy::Start(sshd->port());
  ASSERT_NE(proxy, nullptr);
  auto args = sshd->ClientArgs({"-o", "ServerAliveInterval=1", "-o", "ServerAliveCountMax=2"}, proxy->port());
  args.insert(args.end(), {"-i", key.string(), sshd->host(), "echo started; exec sleep 60"});
  auto session = ChildProcess::Spawn(args, {}, keys.path() / "session.log");
  ASSERT_TRUE(session.has_value());
  for (int i = 0; i < 1000 && ReadFile(keys.path() / "session.log").find("started") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(proxy->ConnectionCount(), 1u);
  // Keep-alives cross a passing proxy, so the session lives on.
  EXPECT_FALSE(session->Wait(3s).has_value());
  proxy->Freeze();
  auto code = session->Wait(15s);
  ASSERT_TRUE(code.has_value()) << "ssh did not notice the frozen path";
  EXPECT_EQ(*code, 255);
  // While the frozen proxy still holds the connection, the session's
  // processes are sshd's to end; once the proxy closes it they would
  // outlive the server as the command of a dropped session does.
  sshd->Stop();
}

struct KnownHostsCase {
  const char* type;
  Hashing hashing;
  const char* algorithms;
  const char* keyName;
};

class SshdKnownHostsTest : public SshdTest {
  SshdOptions options() override {
    SshdOptions o;
    o.hostKeyTypes = {"ed25519", "rsa", "ecdsa"};
    return o;
  }
};

TEST_F(SshdKnownHostsTest, LinesAreTheOnesTheClientChecksAgainst) {
  const KnownHostsCase cases[] = {
      {"ed25519", Hashing::Plain, "ssh-ed25519", "ssh-ed25519"},
      {"rsa", Hashing::Hashed, "rsa-sha2-512,rsa-sha2-256", "ssh-rsa"},
      {"ecdsa", Hashing::Hashed, "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    std::string line = sshd->KnownHostsLine(c.type, c.hashing);
    std::string pub = ReadFile(sshd->HostKeyPub(c.type));
    std::string keyPart = pub.substr(0, pub.rfind(' '));
    ASSERT_EQ(keyPart.rfind(c.keyName, 0), 0u);
    if (c.hashing == Hashing::Plain) {
      EXPECT_EQ(line, "[127.0.0.1]:" + std::to_string(sshd->port()) + " " + keyPart);
    } else {
      EXPECT_EQ(line.rfind("|1|", 0), 0u) << line;
      EXPECT_EQ(line.substr(line.find(' ') + 1), keyPart);
    }

    auto knownHosts = keys.path() / (std::string("known_hosts_") + c.type);
    WriteFile(knownHosts, line + "\n");
    std::vector<std::string> strict{"-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + knownHosts.string(),
                                    "-o", std::string("HostKeyAlgorithms=") + c.algorithms};
    CommandResult r = sshRun(*sshd, key, "echo ok", strict);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Another type's key is not this line's: a strict client refuses.
    strict.back() = c.hashing == Hashing::Plain ? "HostKeyAlgorithms=ecdsa-sha2-nistp256" : "HostKeyAlgorithms=ssh-ed25519";
    EXPECT_EQ(sshRun(*sshd, key, "echo ok", strict).exitCode, 255);
  }
}

class SshdCiphersTest : public SshdTest {
  SshdOptions options() override {
    SshdOptions o;
    o.ciphers = "aes128-ctr";
    return o;
  }
};

TEST_F(SshdCiphersTest, OffersOnlyTheConfiguredCiphers) {
  EXPECT_EQ(sshRun(*sshd, key, "echo ok", {"-c", "aes128-ctr"}).out, "ok\n");
  EXPECT_EQ(sshRun(*sshd, key, "echo ok", {"-c", "aes256-gcm@openssh.com"}).exitCode, 255);
}

}  // namespace
}  // namespace support
