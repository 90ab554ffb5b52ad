// The program without a reachable keyring: it starts, says so through the
// bridge, and refuses to save a typed secret with the store's own sentence.
// Its own binary: the session bus must point at nothing before the first
// keyring call of the process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/app.h"
#include "app/bridge.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

TEST(NoKeyring, TheProgramStartsAndSaysThatSecretsCannotBeSaved) {
  support::TempDir home;
  setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
  auto a = app::App::NewApp();
  ASSERT_EQ(a->StartupError(), "");
  EXPECT_EQ(json::parse(app::EncodeReply(*app::Call(*a, "CredentialStoreStatus", json::array()))),
            json({{"result",
                   {{"available", false},
                    {"message",
                     "No credential store is reachable: passwords and passphrases can be typed but not saved."}}}}));

  json profile = {{"name", "No keyring"}, {"type", "backup"},         {"sshHost", "127.0.0.1"},
                  {"username", "me"},     {"authMethod", "password"}, {"localPort", 18124}};
  auto saved = app::Call(*a, "SaveProfile", json::array({profile, {{"password", "pw"}, {"savePassword", true}}}));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->error, "could not save the secret in the operating system credential store");
  a->shutdown();
}

}  // namespace
