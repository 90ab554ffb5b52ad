// The key methods of the bridge: real key files in a temporary home, the
// records as the page receives them, which methods need the core and which
// only the window, and errors as their text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/bridge.h"
#include "app_fixture.h"
#include "support/env.h"
#include "support/files.h"
#include "support/process.h"

namespace {

using nlohmann::json;

// Points the home folder (HOME, USERPROFILE on Windows) at a temporary
// folder for one test, so keys land there.
class KeyMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv(support::HomeVariable())) savedHome = h;
    support::SetEnv(support::HomeVariable(), home.path().string());
    application = app::App::WithCore(apptest::OpenCore(config));
  }
  void TearDown() override {
    if (savedHome) {
      support::SetEnv(support::HomeVariable(), *savedHome);
    } else {
      support::UnsetEnv(support::HomeVariable());
    }
  }

  json call(const std::string& method, const json& args) {
    auto reply = app::Call(*application, method, args);
    EXPECT_TRUE(reply) << method;
    return reply ? json::parse(app::EncodeReply(*reply)) : json();
  }

  support::TempDir home, config;
  std::optional<std::string> savedHome;
  std::unique_ptr<app::App> application;
};

TEST_F(KeyMethods, GeneratedKeyIsInspectedAndItsSetupCommandCopied) {
  json made = call("GenerateSSHKey", json::array({"", "secret phrase", "secret phrase"}))["result"];
  ASSERT_TRUE(made.is_object()) << made.dump();
  std::string priv = (home / ".ssh/zevrin_connect_ed25519").string();
  EXPECT_EQ(made["name"], "zevrin_connect_ed25519");
  EXPECT_EQ(made["privateKeyPath"], priv);
  EXPECT_EQ(made["publicKeyPath"], priv + ".pub");
  std::string line = made["publicKey"];
  EXPECT_TRUE(line.starts_with("ssh-ed25519 ") && line.ends_with(" zevrin-connect")) << line;

  // ssh-keygen agrees on the fingerprint, and the passphrase protects the key.
  auto fp = support::RunCommand({"ssh-keygen", "-lf", priv + ".pub"});
  ASSERT_EQ(fp.exitCode, 0) << fp.err;
  EXPECT_NE(fp.out.find(made["fingerprint"].get<std::string>()), std::string::npos) << fp.out;
  // ssh-keygen reads no key that others may read. On Windows the program
  // guards the key with an access list, which the Linux side does not see:
  // the mode there is Wine's default, so give the file its Linux mode.
  support::SetMode(priv, 0600);
  EXPECT_NE(support::RunCommand({"ssh-keygen", "-y", "-P", "", "-f", priv}).exitCode, 0);
  EXPECT_EQ(support::RunCommand({"ssh-keygen", "-y", "-P", "secret phrase", "-f", priv}).exitCode, 0);

  json info = call("InspectPublicKey", json::array({priv + " "}))["result"];
  EXPECT_EQ(info, json({{"found", true},
                        {"publicKey", line},
                        {"path", priv + ".pub"},
                        {"fingerprint", made["fingerprint"]},
                        {"message", ""}}));

  json command = call("PublicKeySetupCommand", json::array({line}))["result"];
  ASSERT_TRUE(command.is_string());
  EXPECT_NE(command.get<std::string>().find("\n" + line + "\nEOF\n"), std::string::npos);

  // The copies need the window; once it is there they reach its clipboard.
  for (const char* method : {"CopyPublicKey", "CopySetupCommand"}) {
    EXPECT_EQ(call(method, json::array({line})), json({{"error", "the window is not ready"}})) << method;
  }
  auto window = std::make_shared<apptest::ScriptedWindow>(std::string("Cancel"));
  application->startup(window);
  EXPECT_EQ(call("CopyPublicKey", json::array({"command=\"x\" " + line + "\n\n"})), json({{"result", nullptr}}));
  EXPECT_EQ(window->clipboard, line);
  EXPECT_EQ(call("CopySetupCommand", json::array({line})), json({{"result", nullptr}}));
  EXPECT_EQ(window->clipboard, command.get<std::string>());
}

TEST_F(KeyMethods, RefusalsReachThePageAsTheirText) {
  ASSERT_TRUE(call("GenerateSSHKey", json::array({"id", "", ""})).contains("result"));
  struct Case {
    const char* method;
    json args;
    std::string error;
  } cases[] = {
      {"GenerateSSHKey", {"id", "a", "b"}, "the passphrases do not match"},
      {"GenerateSSHKey", {"a/b", "", ""}, "enter a key name without a folder path"},
      {"GenerateSSHKey",
       {" id ", "", ""},
       "Private and public key files named id already exists. Choose a different name, such as id_2."},
      {"InspectPublicKey", {""}, "the private key path is invalid"},
      {"PublicKeySetupCommand", {"not a key"}, "the public key could not be used in the setup command"},
      {"CopyPublicKey", {"-----BEGIN OPENSSH PRIVATE KEY-----"}, "the public key could not be copied"},
      {"CopySetupCommand", {"ssh-ed25519 AAAA\nssh-ed25519 AAAA"},
       "the public key could not be used in the setup command"},
      {"GenerateSSHKey", {"x", "y"}, "GenerateSSHKey takes 3 arguments, not 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.method, c.args), json({{"error", c.error}})) << c.method << " " << c.args.dump();
  }
  // A key without a .pub beside it is a record, not an error.
  json info = call("InspectPublicKey", json::array({(home / "elsewhere").string()}))["result"];
  EXPECT_EQ(info["found"], false);
  EXPECT_EQ(info["message"],
            "No matching public key file was found next to this private key. You can still connect with the "
            "private key.");
}

TEST_F(KeyMethods, PickingAKeyNeedsTheWindowAndStartsInTheSshFolder) {
  EXPECT_EQ(call("PickPrivateKey", json::array()), json({{"error", "the window is not ready"}}));
  auto window = std::make_shared<apptest::ScriptedWindow>(std::string("Cancel"), std::string("/keys/id"));
  application->startup(window);
  EXPECT_EQ(call("PickPrivateKey", json::array()), json({{"result", "/keys/id"}}));
  std::filesystem::create_directory(home / ".ssh");
  EXPECT_EQ(call("PickPrivateKey", json::array()), json({{"result", "/keys/id"}}));
  ASSERT_EQ(window->picked.size(), 2u);
  EXPECT_EQ(window->picked[0].title, "Select SSH private key");
  EXPECT_EQ(std::filesystem::path(window->picked[0].folder), home.path());
  EXPECT_EQ(std::filesystem::path(window->picked[1].folder), home / ".ssh");
}

TEST_F(KeyMethods, APickedPathThatIsNotUTF8IsRefusedNotChanged) {
  // Encoded for the page, such bytes would come back as another path.
  auto window = std::make_shared<apptest::ScriptedWindow>(std::string("Cancel"), std::string("/keys/caf\xe9/id"));
  application->startup(window);
  EXPECT_EQ(call("PickPrivateKey", json::array()),
            json({{"error", "the chosen file's path is not valid UTF-8, so it cannot be used as the private key path"}}));
}

TEST(KeyMethodsWithoutCore, OnlyTheWindowMethodsRunInADegradedStart) {
  auto application = app::App::WithCore(common::Error("profiles file is not valid: broken"));
  auto window = std::make_shared<apptest::ScriptedWindow>(std::string("Cancel"), common::Error("the window is closed"));
  application->startup(window);
  const std::string line = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJdD7y3aLq454yWBdwLWbieU1ebz9/cu7/QEXn9OIeZJ x";
  struct Case {
    const char* method;
    json args;
    std::string error;  // "" when it succeeds
  } cases[] = {
      {"GenerateSSHKey", {"k", "", ""}, "profiles file is not valid: broken"},
      {"InspectPublicKey", {"/k"}, "profiles file is not valid: broken"},
      {"PublicKeySetupCommand", {line}, "profiles file is not valid: broken"},
      {"PickPrivateKey", json::array(), "the window is closed"},
      {"CopyPublicKey", {line}, ""},
      {"CopySetupCommand", {line}, ""},
  };
  for (const Case& c : cases) {
    auto reply = app::Call(*application, c.method, c.args);
    ASSERT_TRUE(reply) << c.method;
    EXPECT_EQ(reply->ok, c.error.empty()) << c.method << ": " << reply->error;
    EXPECT_EQ(reply->error, c.error) << c.method;
  }
  EXPECT_TRUE(window->clipboard.starts_with("mkdir -p -- \"$HOME/.ssh\"\n")) << window->clipboard;
}

}  // namespace
