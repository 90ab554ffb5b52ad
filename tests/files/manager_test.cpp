// Sessions against a real sshd: connect, reuse, replacement, borrowing,
// keepalive and loss, disconnect, state, shutdown and their log lines.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "files_fixture.h"

namespace {

using namespace std::chrono_literals;
using filestest::FilesTest;

// The login user's home as the server reports it, from the account
// database of the machine sshd runs on (the Linux side under Wine too).
std::string homeOf(const std::string& user) {
  support::CommandResult r = support::RunCommand({"getent", "passwd", user});
  if (r.exitCode != 0) return "";
  // name:password:uid:gid:gecos:home:shell
  size_t at = 0;
  for (int field = 0; field < 5 && at != std::string::npos; ++field) at = r.out.find(':', at) + 1;
  size_t end = r.out.find(':', at);
  return at == 0 || end == std::string::npos ? "" : r.out.substr(at, end - at);
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

TEST_F(FilesTest, ConnectReusesTheSessionOfTheSameProfileAndReplacesAnother) {
  StartServer();
  const std::string home = MustConnect("p1");
  EXPECT_EQ(home, homeOf(sshd->user()));
  auto st = manager->State();
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.ProfileID, "p1");
  EXPECT_EQ(st.RemotePath, home);

  // The same profile again: the same folder, no new SSH connection.
  EXPECT_EQ(MustConnect("p1"), home);
  EXPECT_EQ(dials->load(), 1);
  // The profile id is compared byte for byte.
  EXPECT_EQ(MustConnect("p1 "), home);
  EXPECT_EQ(dials->load(), 2);
  EXPECT_EQ(MustConnect("p2"), home);
  EXPECT_EQ(dials->load(), 3);
  EXPECT_EQ(manager->State().ProfileID, "p2");

  EXPECT_TRUE(manager->Disconnect());
  EXPECT_FALSE(manager->State().Connected);
  EXPECT_EQ(manager->State().ProfileID, "");
  EXPECT_EQ(manager->State().RemotePath, "");
  // Nothing to disconnect: no error, no line.
  EXPECT_TRUE(manager->Disconnect());

  auto listed = manager->ListRemote("");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Message(), "open a server connection first");

  EXPECT_EQ(log->Lines(), (std::vector<std::string>{
                              "sftp connected profile p1",
                              "sftp disconnected profile p1",
                              "sftp connected profile p1 ",
                              "sftp disconnected profile p1 ",
                              "sftp connected profile p2",
                              "sftp disconnected profile p2",
                          }));
}

TEST_F(FilesTest, ConnectRefusals) {
  for (const char* id : {"", "   ", "\t\n"}) {
    auto r = manager->Connect({}, id, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "a connection profile is required");
  }
  // The dial's own error comes back unchanged.
  manager->dial = [](const common::Token&, const sshclient::Config&)
      -> common::Result<std::shared_ptr<sshclient::Client>> { return common::Error("dial tcp 127.0.0.1:1: refused"); };
  auto r = manager->Connect({}, "p1", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial tcp 127.0.0.1:1: refused");
  manager->dial = [](const common::Token&, const sshclient::Config&)
      -> common::Result<std::shared_ptr<sshclient::Client>> { return std::shared_ptr<sshclient::Client>(); };
  r = manager->Connect({}, "p1", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "SSH connection is closed");
  EXPECT_FALSE(manager->State().Connected);
  EXPECT_TRUE(log->Lines().empty());
}

TEST_F(FilesTest, AServerWithoutSftpIsReported) {
  StartServer("/bin/false");
  auto r = manager->Connect({}, "p1", Config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "SFTP is not available on this server.");
  EXPECT_EQ(log->Lines(), std::vector<std::string>{"sftp subsystem failed"});
  EXPECT_FALSE(manager->State().Connected);
}

TEST_F(FilesTest, AHomeTheServerWillNotResolveIsTheRoot) {
  StartServer(std::string(filestest::kSftpServer) + " -P realpath");
  EXPECT_EQ(MustConnect("p1"), "/");
  EXPECT_EQ(manager->State().RemotePath, "/");
  // The reuse check asks for the real path too: it fails here, so every
  // connect opens a new session, and each one works.
  EXPECT_EQ(MustConnect("p1"), "/");
  EXPECT_EQ(dials->load(), 2);
  auto l = manager->ListRemote("");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->Path, "/");
  EXPECT_FALSE(l->CanUp);
}

TEST_F(FilesTest, KeepaliveDropsALostSession) {
  StartServer();
  manager->keepaliveInterval = 200ms;
  MustConnect("p1");
  sshd->Kill();
  ASSERT_TRUE(eventually([&] { return !manager->State().Connected; }));
  EXPECT_TRUE(eventually([&] { return log->Count("sftp connection interrupted profile p1") == 1; }));
  auto l = manager->ListRemote("/");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "open a server connection first");
  // Back again: the next connect dials anew.
  ASSERT_TRUE(sshd->Restart());
  MustConnect("p1");
  EXPECT_EQ(dials->load(), 2);
  EXPECT_TRUE(manager->ListRemote("/"));
}

TEST_F(FilesTest, TheSameProfileAfterTheServerWentAwayGetsANewSession) {
  StartServer();
  MustConnect("p1");
  sshd->Kill();
  ASSERT_TRUE(sshd->Restart());
  MustConnect("p1");
  EXPECT_EQ(dials->load(), 2);
  EXPECT_TRUE(manager->ListRemote("/"));
  // The old session went once: dropped as lost when its channel closed, or
  // replaced by the Connect that found it dead first.
  EXPECT_EQ(log->Count("sftp disconnected profile p1") + log->Count("sftp connection interrupted profile p1"), 1u);
  EXPECT_EQ(log->Count("sftp connected profile p1"), 2u);
}

TEST_F(FilesTest, DisconnectWaitsForBorrowersAndTheirCallsFail) {
  StartServer();
  MustConnect("p1");
  auto lease = manager->acquire();
  ASSERT_TRUE(lease);
  std::shared_ptr<files::Session> s = lease->session();
  auto done = std::async(std::launch::async, [&] { return manager->Disconnect(); });
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
  // The session is closed already: the borrower's calls fail at once.
  auto r = s->sftp->RealPath({}, ".");
  EXPECT_FALSE(r);
  { files::Lease gone = std::move(*lease); }
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

TEST_F(FilesTest, ShutdownClosesForGoodAndLocalWorkGoesOn) {
  StartServer();
  MustConnect("p1");
  manager->Shutdown();
  manager->Shutdown();
  EXPECT_FALSE(manager->State().Connected);
  auto r = manager->Connect({}, "p1", Config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the file manager is closed");
  auto remote = manager->ListRemote("/");
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().Message(), "the file manager is closed");
  auto del = manager->DeleteRemote({});
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(), "the file manager is closed");
  EXPECT_TRUE(manager->ListLocal(""));  // the home folder, on every system
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"sftp connected profile p1", "sftp shutdown"}));
}

TEST_F(FilesTest, ShutdownCutsADialShort) {
  // A server that takes the connection and never speaks.
  auto [token, cancel] = common::WithCancel({});
  manager->dial = [](const common::Token& t, const sshclient::Config&)
      -> common::Result<std::shared_ptr<sshclient::Client>> {
    common::Sleep(t, 60s);
    return t.ErrOrCancelled();
  };
  auto connecting = std::async(std::launch::async, [&, t = token] { return manager->Connect(t, "p1", {}); });
  std::this_thread::sleep_for(100ms);
  cancel();
  manager->Shutdown();
  auto r = connecting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(common::IsCancellation(r.error()));
  EXPECT_FALSE(manager->State().Connected);
}

}  // namespace
