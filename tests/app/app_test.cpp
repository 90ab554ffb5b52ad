// App's hooks, guard and clipboard, with a window context that records what
// the shell was asked; closing with active tunnels against a real sshd.
#include "app/app.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app_fixture.h"
#include "support/env.h"
#include "support/keys.h"
#include "support/net.h"
#include "support/services.h"
#include "support/sshd.h"

namespace {

using apptest::ScriptedWindow;

TEST(App, StartsWithTheDefaultCoreInTheConfigurationFolder) {
  support::TempDir home;
  support::SetEnv(support::ConfigBaseVariable(), home.path().string());
  auto a = app::App::NewApp();
  EXPECT_EQ(a->StartupError(), "");
  EXPECT_TRUE(a->ready());
  ASSERT_TRUE(a->core());
  EXPECT_TRUE(std::filesystem::exists(home / "Zevrin/Connect/profiles.json"));
  EXPECT_TRUE(std::filesystem::exists(home / "Zevrin/Connect/known_hosts"));
  EXPECT_TRUE(std::filesystem::exists(home / "Zevrin/Connect/connect.log"));
  // The test world's keyring answers.
  auto store = a->CredentialStoreStatus();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Available);
  EXPECT_EQ(store->Message, "");
  auto list = a->ListProfiles();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  a->shutdown();
  a->shutdown();
}

TEST(App, AnUndecodableProfileFileBecomesTheStartupError) {
  support::TempDir home;
  std::filesystem::create_directories(home / "Zevrin/Connect");
  support::WriteFile(home / "Zevrin/Connect/profiles.json", "not json");
  support::SetEnv(support::ConfigBaseVariable(), home.path().string());
  auto a = app::App::NewApp();
  EXPECT_FALSE(a->core());
  EXPECT_TRUE(a->StartupError().starts_with("profiles file is not valid: ")) << a->StartupError();
  common::Status s = a->ready();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), a->StartupError());
  auto list = a->ListProfiles();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), a->StartupError());
  EXPECT_FALSE(a->beforeClose());  // closing never asks without a core
  a->shutdown();
}

TEST(App, AnUnexplainedFailureHasAFixedText) {
  auto a = app::App::WithCore(common::Error(""));
  common::Status s = a->ready();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "Zevrin Connect could not open its configuration");
  EXPECT_EQ(a->StartupError(), "");
}

TEST(App, TheClipboardNeedsTheWindow) {
  support::TempDir dir;
  auto a = app::App::WithCore(apptest::OpenCore(dir));
  common::Status s = a->copyClipboard("ssh-ed25519 AAAA");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "the window is not ready");
  auto window = std::make_shared<ScriptedWindow>(std::string("Cancel"));
  a->startup(window);
  EXPECT_TRUE(a->copyClipboard("ssh-ed25519 AAAA"));
  EXPECT_EQ(window->clipboard, "ssh-ed25519 AAAA");
}

TEST(App, ClosingWithoutActiveTunnelsNeverAsks) {
  support::TempDir dir;
  auto a = app::App::WithCore(apptest::OpenCore(dir));
  auto window = std::make_shared<ScriptedWindow>(std::string("Cancel"));
  a->startup(window);
  EXPECT_FALSE(a->beforeClose());
  EXPECT_TRUE(window->asked.empty());
}

class CloseWithTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd = support::Sshd::Start({.hostKeyTypes = {"ed25519"}});
    ASSERT_TRUE(sshd);
    service = support::HttpServer::Start();
    ASSERT_TRUE(service);
    key = support::MakeKey(keys.path());
    ASSERT_TRUE(sshd->AuthorizeKey(key));
  }

  // An App whose core has one connected tunnel.
  std::unique_ptr<app::App> connected(const support::TempDir& dir) {
    auto a = app::App::WithCore(apptest::OpenCore(dir));
    profiles::Profile p{.Name = "DB",
                        .Type = "postgres",
                        .SSHHost = "127.0.0.1",
                        .SSHPort = sshd->port(),
                        .Username = sshd->user(),
                        .AuthMethod = "privatekey",
                        .PrivateKeyPath = key.string(),
                        .RemoteHost = "127.0.0.1",
                        .RemotePort = service->port(),
                        .LocalPort = support::FindFreePort()};
    auto view = a->SaveProfile(p, {});
    EXPECT_TRUE(view);
    if (!view) return a;
    id = view->Profile.ID;
    auto first = a->Connect(id, {});
    EXPECT_TRUE(first && first->NeedsHostApproval);
    if (first) {
      EXPECT_TRUE(a->ApproveHostKey(id, first->Fingerprint));
    }
    auto r = a->Connect(id, {});
    EXPECT_TRUE(r && r->OK) << (r ? r->Message : r.error().Message());
    return a;
  }

  support::TempDir keys;
  std::unique_ptr<support::Sshd> sshd;
  std::unique_ptr<support::HttpServer> service;
  std::filesystem::path key;
  std::string id;
};

TEST_F(CloseWithTunnel, CancelOrAFailedDialogKeepsTheWindowAndTheTunnel) {
  support::TempDir dir;
  auto a = connected(dir);
  for (common::Result<std::string> answer : {common::Result<std::string>(std::string("Cancel")),
                                             common::Result<std::string>(std::string("No")),
                                             common::Result<std::string>(common::Error("no dialog"))}) {
    auto window = std::make_shared<ScriptedWindow>(answer);
    a->startup(window);
    EXPECT_TRUE(a->beforeClose());
    ASSERT_EQ(window->asked.size(), 1u);
    const app::QuestionDialog& d = window->asked[0];
    EXPECT_EQ(d.title, "Quit Zevrin Connect");
    EXPECT_EQ(d.message, "One or more SSH tunnels are still active. Disconnect them and quit?");
    EXPECT_EQ(d.buttons, (std::vector<std::string>{"Disconnect and Quit", "Cancel"}));
    EXPECT_EQ(d.defaultButton, "Cancel");
    EXPECT_EQ(d.cancelButton, "Cancel");
    EXPECT_TRUE(a->core()->HasActiveTunnels());
  }
}

TEST_F(CloseWithTunnel, ConfirmingStopsEveryTunnelAndCloses) {
  for (const char* answer : {"Disconnect and Quit", "Yes"}) {
    support::TempDir dir;
    auto a = connected(dir);
    a->startup(std::make_shared<ScriptedWindow>(std::string(answer)));
    EXPECT_FALSE(a->beforeClose()) << answer;
    EXPECT_FALSE(a->core()->HasActiveTunnels()) << answer;
    auto list = a->ListProfiles();
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0].Status.State, "disconnected");
    a->shutdown();
  }
}

}  // namespace
