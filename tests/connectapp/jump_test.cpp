// Connections through jump hosts, end to end against real sshd servers on
// loopback: the connect flow asks for what each hop needs and names it,
// tunnels and the file manager run through the chain, and a lost jump host
// takes the connection with it and comes back with it. Each jump host only
// forwards to the next server (PermitOpen), and its log shows it carried
// the connection.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "connectapp/core.h"
#include "core_fixture.h"
#include "files/manager.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/keys.h"
#include "support/net.h"
#include "support/services.h"
#include "support/sockets.h"
#include "support/sshd.h"
#include "support/tcp_state.h"
#include "support/threaded_server.h"

namespace {

using namespace std::chrono_literals;
using connectapp::ConnectResult;
using connectapp::SecretInput;
using support::Eventually;

// Sends data through the local port and reads the echo to its end.
std::optional<std::string> echoThrough(int port, const std::string& data) {
  support::Fd fd = support::ConnectLoopback(port);
  if (!fd.valid()) return std::nullopt;
  auto sent = std::async(std::launch::async, [&] {
    bool ok = support::SendAll(fd.get(), data);
    support::sock::ShutdownWrite(fd.get());
    return ok;
  });
  auto back = support::ReadToEof(fd.get(), 30s);
  if (!sent.get()) return std::nullopt;
  return back;
}

class JumpTest : public coretest::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    echo = support::EchoServer::Start();
    ASSERT_TRUE(echo);
    key = support::MakeKey(keys.path());
    // The target first: each jump host may forward to the next server only.
    target = startServer({});
    ASSERT_TRUE(target);
    inner = startServer({"PermitOpen 127.0.0.1:" + std::to_string(target->port()), "LogLevel DEBUG1"});
    ASSERT_TRUE(inner);
    outer = startServer({"PermitOpen 127.0.0.1:" + std::to_string(inner->port()) + " 127.0.0.1:" +
                             std::to_string(target->port()),
                         "LogLevel DEBUG1"});
    ASSERT_TRUE(outer);
  }

  std::unique_ptr<support::Sshd> startServer(std::vector<std::string> extra) {
    auto s = support::Sshd::Start({.hostKeyTypes = {"ed25519"}, .extraConfig = std::move(extra)});
    if (s) {
      EXPECT_TRUE(s->AuthorizeKey(key));
    }
    return s;
  }

  profiles::Profile server(const std::string& name, const support::Sshd& s, const std::string& jump = "") {
    profiles::Profile p{.Name = name, .Type = "postgres", .SSHHost = "127.0.0.1", .SSHPort = s.port(),
                        .Username = s.user(), .AuthMethod = "privatekey", .PrivateKeyPath = key.string(),
                        .RemoteHost = "127.0.0.1", .RemotePort = echo->port(),
                        .LocalPort = support::FindFreePort(), .ConnectTimeoutSec = 15, .MaxReconnects = 10};
    p.JumpProfileID = jump;
    return saved(p);
  }

  // Connects id, approving each hop's host key as the flow asks for it, in
  // the order given by the profiles' names.
  ConnectResult connectApproving(const std::string& id, const std::vector<std::string>& askedFor) {
    for (const std::string& name : askedFor) {
      auto r = core->Connect(id, {});
      EXPECT_TRUE(r && r->NeedsHostApproval) << (r ? r->Message : r.error().Message());
      if (!r || !r->NeedsHostApproval) return r ? *r : ConnectResult{};
      auto hop = core->Profiles->Get(r->PromptProfileID);
      EXPECT_TRUE(hop);
      if (!hop) return *r;
      EXPECT_EQ(hop->Name, name) << r->Message;
      EXPECT_TRUE(core->ApproveHostKey(hop->ID, r->Fingerprint));
    }
    auto r = core->Connect(id, {});
    EXPECT_TRUE(r);
    return r ? *r : ConnectResult{};
  }

  // How many channels to 127.0.0.1:port the server's log shows it opened.
  static size_t forwardsTo(const support::Sshd& s, int port) {
    const std::string text = s.LogText();
    const std::string needle = "target 127.0.0.1 port " + std::to_string(port);
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  support::TempDir keys;
  std::filesystem::path key;
  std::unique_ptr<support::EchoServer> echo;
  std::unique_ptr<support::Sshd> target, inner, outer;
};

TEST_F(JumpTest, TunnelsThroughOneAndTwoJumpHostsCarryDataExactly) {
  const std::string outerID = server("bastion", *outer).ID;
  const std::string innerID = server("inner", *inner, outerID).ID;
  const profiles::Profile viaOne = server("db", *target, innerID);

  // Each hop's unknown key is asked for in dialling order, naming the hop.
  auto first = core->Connect(viaOne.ID, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->PromptProfileID, outerID);
  EXPECT_TRUE(first->Message.starts_with("Jump host \"bastion\": SSH host [127.0.0.1]:" + std::to_string(outer->port())))
      << first->Message;
  ConnectResult r = connectApproving(viaOne.ID, {"bastion", "inner", "db"});
  ASSERT_TRUE(r.OK) << r.Message;
  EXPECT_EQ(r.Status.Message, "Connected via inner.");

  const std::string data = support::CountingPattern(3 << 20);
  EXPECT_EQ(echoThrough(static_cast<int>(viaOne.LocalPort), data), data);
  EXPECT_GE(forwardsTo(*outer, inner->port()), 1u);
  EXPECT_GE(forwardsTo(*inner, target->port()), 1u);

  // One jump host only; every key is known by now.
  profiles::Profile viaOuter = server("db2", *target, outerID);
  const size_t before = forwardsTo(*outer, target->port());
  r = *core->Connect(viaOuter.ID, {});
  ASSERT_TRUE(r.OK) << r.Message;
  EXPECT_EQ(echoThrough(static_cast<int>(viaOuter.LocalPort), data), data);
  EXPECT_EQ(forwardsTo(*outer, target->port()), before + 1);

  // Disconnect closes every hop: no connection to any server stays.
  ASSERT_TRUE(core->Disconnect(viaOne.ID));
  ASSERT_TRUE(core->Disconnect(viaOuter.ID));
  for (const support::Sshd* s : {outer.get(), inner.get(), target.get()}) {
    EXPECT_TRUE(Eventually([&] { return support::EstablishedTo(s->port()) == 0u; }, 10s)) << s->port();
  }
}

TEST_F(JumpTest, AChangedHostKeyOnEachHopIsRefusedNamingThatHost) {
  const std::string outerID = server("bastion", *outer).ID;
  const profiles::Profile db = server("db", *target, outerID);
  ASSERT_TRUE(connectApproving(db.ID, {"bastion", "db"}).OK);
  ASSERT_TRUE(core->Disconnect(db.ID));

  // Each hop in turn presents a key other than the one on record: the
  // other server's key is recorded for it.
  const std::filesystem::path known = dir / "known_hosts";
  const std::string good = support::ReadFile(known);
  struct Case {
    const support::Sshd* liar;
    const support::Sshd* keyOf;
    std::string promptFor;
    std::string text;
  } cases[] = {
      {outer.get(), target.get(), outerID, "Jump host \"bastion\": "},
      {target.get(), outer.get(), db.ID, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.promptFor);
    const std::string forged = std::regex_replace(c.keyOf->KnownHostsLine("ed25519"),
                                                  std::regex("\\]:" + std::to_string(c.keyOf->port()) + " "),
                                                  "]:" + std::to_string(c.liar->port()) + " ");
    support::WriteFile(known, c.keyOf->KnownHostsLine("ed25519") + "\n" + forged + "\n");
    auto r = core->Connect(db.ID, {});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->OK);
    EXPECT_TRUE(r->HostKeyChanged) << r->Message;
    EXPECT_EQ(r->PromptProfileID, c.promptFor);
    EXPECT_TRUE(r->Message.starts_with(c.text)) << r->Message;
    EXPECT_NE(r->Message.find("[127.0.0.1]:" + std::to_string(c.liar->port())), std::string::npos) << r->Message;
    if (c.text.empty()) {
      EXPECT_TRUE(r->Message.ends_with(" (via bastion)")) << r->Message;
    }
    EXPECT_FALSE(core->HasActiveTunnels());
  }
  support::WriteFile(known, good);
}

TEST_F(JumpTest, AJumpHostsPasswordIsAskedForNamingIt) {
  SKIP_WITHOUT_PASSWORD_LOGIN(*outer);
  profiles::Profile bastion = server("bastion", *outer);
  bastion.AuthMethod = "password";
  bastion = saved(bastion);
  const profiles::Profile db = server("db", *target, bastion.ID);

  // The password is asked for before anything is dialled.
  auto r = core->Connect(db.ID, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->NeedsPassword);
  EXPECT_EQ(r->PromptProfileID, bastion.ID);
  EXPECT_EQ(r->Message, "Jump host \"bastion\": SSH password is required");
  r = core->Connect(db.ID, {.Password = "not-it", .ForProfileID = bastion.ID});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->NeedsHostApproval) << r->Message;
  EXPECT_EQ(r->PromptProfileID, bastion.ID);
  ASSERT_TRUE(core->ApproveHostKey(bastion.ID, r->Fingerprint));

  // A wrong one is refused as the jump host's; the right one, typed for the
  // jump host and saved under it, goes on to the target's key.
  r = core->Connect(db.ID, {.Password = "not-it", .ForProfileID = bastion.ID});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->NeedsPassword);
  EXPECT_EQ(r->PromptProfileID, bastion.ID);
  EXPECT_EQ(r->Message, "Jump host \"bastion\": SSH authentication failed. Enter the password to try again.");
  r = core->Connect(db.ID, {.Password = *outer->password(), .SavePassword = true, .ForProfileID = bastion.ID});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->NeedsHostApproval) << r->Message;
  EXPECT_EQ(r->PromptProfileID, db.ID);
  EXPECT_EQ(*core->Secrets->Get(credentials::PasswordAccount(bastion.ID)), *outer->password());
  ASSERT_TRUE(core->ApproveHostKey(db.ID, r->Fingerprint));
  r = core->Connect(db.ID, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->OK) << r->Message;

  // Secrets typed for a profile that is not on the way are refused.
  const profiles::Profile other = server("other", *inner);
  ASSERT_TRUE(core->Disconnect(db.ID));
  r = core->Connect(db.ID, {.Password = "x", .SavePassword = true, .ForProfileID = other.ID});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->OK);
  EXPECT_FALSE(core->Secrets->Get(credentials::PasswordAccount(other.ID)));
  for (const std::string& line : log->Lines()) EXPECT_EQ(line.find(*outer->password()), std::string::npos) << line;
}

TEST_F(JumpTest, ALostJumpHostTakesTheTunnelAndItComesBackWithIt) {
  const std::string outerID = server("bastion", *outer).ID;
  const profiles::Profile db = server("db", *target, outerID);
  ASSERT_TRUE(connectApproving(db.ID, {"bastion", "db"}).OK);
  const int port = static_cast<int>(db.LocalPort);
  EXPECT_EQ(echoThrough(port, "before"), "before");

  outer->Kill();
  EXPECT_TRUE(Eventually([&] { return core->Tunnels->StatusOf(db.ID).State == "reconnecting"; }, 20s))
      << core->Tunnels->StatusOf(db.ID).State;
  EXPECT_TRUE(core->Tunnels->StatusOf(db.ID).Message.starts_with("SSH connection lost. Reconnecting via bastion (attempt "))
      << core->Tunnels->StatusOf(db.ID).Message;
  ASSERT_TRUE(outer->Restart());
  EXPECT_TRUE(Eventually([&] { return core->Tunnels->StatusOf(db.ID).State == "connected"; }, 30s))
      << core->Tunnels->StatusOf(db.ID).LastError;
  EXPECT_EQ(echoThrough(port, "after"), "after");
}

TEST_F(JumpTest, TheFileManagerWorksThroughAJumpHost) {
  const std::string outerID = server("bastion", *outer).ID;
  const profiles::Profile db = server("db", *target, outerID);
  ASSERT_TRUE(connectApproving(db.ID, {"bastion", "db"}).OK);
  ASSERT_TRUE(core->Disconnect(db.ID));

  const size_t before = forwardsTo(*outer, target->port());
  auto r = core->FilesConnect(db.ID, {});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->OK) << r->Message;
  // The home folder the session started in lists through the chain.
  auto listing = core->ListRemoteFiles(r->RemotePath);
  ASSERT_TRUE(listing) << listing.error().Message();
  EXPECT_EQ(forwardsTo(*outer, target->port()), before + 1);
  ASSERT_TRUE(core->FilesDisconnect());
  EXPECT_TRUE(Eventually([&] { return support::EstablishedTo(outer->port()) == 0u; }, 10s));
}

}  // namespace
