// The bridge's method table: decoding by JSON keys, the bridge's own
// refusals, error texts, result encoding, and what the page cannot reach.
#include "app/bridge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app_fixture.h"
#include "common/text.h"
#include "platform/process.h"
#include "support/env.h"
#include "support/files.h"

namespace {

using nlohmann::json;

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { application = app::App::WithCore(apptest::OpenCore(dir)); }

  // {"result": ...} or {"error": ...}, as the page sees it.
  json call(const std::string& method, const json& args) {
    auto reply = app::Call(*application, method, args);
    EXPECT_TRUE(reply) << method;
    return reply ? json::parse(app::EncodeReply(*reply)) : json();
  }

  json backup(const std::string& name) {
    return {{"name", name},     {"type", "backup"},        {"sshHost", "127.0.0.1"},
            {"username", "me"}, {"authMethod", "password"}, {"localPort", 18123}};
  }

  support::TempDir dir;
  std::unique_ptr<app::App> application;
};

TEST_F(BridgeTest, TheTableHoldsTheBuiltMethodsOnly) {
  EXPECT_EQ(app::MethodNames(),
            (std::vector<std::string>{"StartupError", "CredentialStoreStatus", "ListProfiles", "SaveProfile",
                                      "DeleteProfile", "ListSSHConfigHosts", "ImportSSHConfigHosts", "Connect",
                                      "Disconnect", "OpenBackup", "ConnectionDetails", "ApproveHostKey",
                                      "ForgetHostKey", "GenerateSSHKey", "PickPrivateKey", "InspectPublicKey",
                                      "PublicKeySetupCommand", "CopyPublicKey", "CopySetupCommand", "FilesConnect",
                                      "FilesDisconnect", "FilesState", "ListLocalFiles", "ListRemoteFiles",
                                      "CreateLocalFolder", "CreateRemoteFolder", "RenameLocalFile",
                                      "RenameRemoteFile", "DeleteLocalFiles", "DeleteRemoteFiles", "UploadFiles",
                                      "DownloadFiles", "ListTransfers", "CancelTransfer", "CancelTransferBatch",
                                      "ResolveTransfer", "ClearTransfers"}));
  for (const char* hidden : {"startup", "shutdown", "beforeClose", "ready", "copyClipboard", "listProfiles",
                             "", "filesConnect", "listTransfers", "Transfers", "generateSSHKey", "connect"}) {
    EXPECT_FALSE(app::Call(*application, hidden, json::array())) << hidden;
  }
}

// Whatever a failing component quotes, what the user typed never comes back
// to the page: not in a result's message, nor in the tunnel status that the
// connections screen shows every second.
TEST(BridgeSecrets, ATypedSecretNeverComesBackInAnAnswer) {
  const std::string secret = "typed-S3cret";
  support::TempDir dir;
  auto core = apptest::OpenCore(dir);
  ASSERT_TRUE(core);
  // An agent whose refusal echoes what it was sent.
  core->AgentDial = [secret]() -> common::Result<platform::UniqueFd> {
    return common::Error("agent refused the request " + secret);
  };
  auto application = app::App::WithCore(core);
  auto saved = app::Call(*application, "SaveProfile",
                         json::array({{{"name", "Agent"}, {"type", "postgres"}, {"sshHost", "127.0.0.1"},
                                       {"username", "me"}, {"authMethod", "agent"}, {"localPort", 15499}},
                                      json::object()}));
  ASSERT_TRUE(saved && saved->ok);
  const std::string id = saved->result["profile"]["id"];
  const json typed = {{"password", secret}, {"passphrase", secret + "-pp"}};

  std::vector<std::string> answers;
  for (const auto& [method, args] : std::vector<std::pair<std::string, json>>{
           {"Connect", {id, typed}},
           {"ListProfiles", json::array()},
           {"FilesConnect", {id, typed}},
           {"FilesState", json::array()},
           {"Disconnect", {id}},
       }) {
    auto reply = app::Call(*application, method, args);
    ASSERT_TRUE(reply) << method;
    answers.push_back(app::EncodeReply(*reply));
  }
  for (const std::string& answer : answers) EXPECT_EQ(answer.find(secret), std::string::npos) << answer;
  // The failure is still told, with the secret blanked out.
  json connected = json::parse(answers[0])["result"];
  EXPECT_EQ(connected["message"], "SSH agent is unavailable: agent refused the request [redacted]");
  EXPECT_EQ(connected["status"]["lastError"], connected["message"]);
  json listed = json::parse(answers[1])["result"][0]["status"];
  EXPECT_EQ(listed["message"], connected["message"]) << listed;
  EXPECT_EQ(json::parse(answers[2])["result"]["message"], connected["message"]);
  core->Shutdown();
}

TEST_F(BridgeTest, EmptyListsAreArraysAndMethodsWithoutResultGiveNull) {
  EXPECT_EQ(call("ListProfiles", json::array()), json({{"result", json::array()}}));
  EXPECT_EQ(app::EncodeReply(*app::Call(*application, "ListProfiles", json::array())), R"({"result":[]})");
  json saved = call("SaveProfile", json::array({backup("A"), json::object()}))["result"];
  EXPECT_EQ(call("DeleteProfile", json::array({saved["profile"]["id"]})), json({{"result", nullptr}}));
  EXPECT_EQ(app::EncodeReply(app::Reply{}), R"({"result":null})");
}

TEST_F(BridgeTest, RecordsAreDecodedByTheirKeys) {
  // Unknown keys are ignored, keys match in any letter case, missing ones
  // stay empty and take the profile's defaults.
  json profile = backup("Decoded");
  profile["unknownKey"] = {1, 2, 3};
  profile.erase("localPort");
  profile["SSHHOST"] = "127.0.0.1";
  json reply = call("SaveProfile", json::array({profile, {{"savePassword", true}, {"unknown", "x"}}}));
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  json view = reply["result"];
  EXPECT_EQ(view["profile"]["name"], "Decoded");
  EXPECT_EQ(view["profile"]["localPort"], 18090);  // the backup default
  EXPECT_EQ(view["status"]["endpointPort"], 18090);
  EXPECT_FALSE(view["hasSavedPassword"]);
  EXPECT_EQ(view.size(), 4u);
  // The page sees the keys in the record's order.
  auto ordered = nlohmann::ordered_json::parse(
      app::EncodeReply(*app::Call(*application, "ListProfiles", json::array())))["result"][0];
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"profile", "hasSavedPassword", "hasSavedPassphrase", "status"}));
  // Null arguments read as empty records.
  EXPECT_EQ(call("Connect", json::array({view["profile"]["id"], nullptr}))["result"]["message"],
            "SSH password is required");
}

TEST_F(BridgeTest, TheBridgeRefusesBadCallsWithoutRunningTheMethod) {
  struct Case {
    std::string method;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"SaveProfile", json::array({backup("Never")}), "SaveProfile takes 2 arguments, not 1"},
      {"SaveProfile", json::array({backup("Never"), json::object(), 1}), "SaveProfile takes 2 arguments, not 3"},
      {"Connect", json::array({"id"}), "Connect takes 2 arguments, not 1"},
      {"ListProfiles", json::array({1}), "ListProfiles takes 0 arguments, not 1"},
      {"SaveProfile", json::array({backup("Never"), {{"password", 12345}}}),
       "SaveProfile: argument 2 could not be decoded: secret input field password must be a text"},
      {"SaveProfile", json::array({backup("Never"), {{"savePassword", "yes"}}}),
       "SaveProfile: argument 2 could not be decoded: secret input field savePassword must be true or false"},
      {"SaveProfile", json::array({"a profile", json::object()}),
       "SaveProfile: argument 1 could not be decoded: a profile must be an object, not a string"},
      {"SaveProfile", json::array({{{"name", "Never"}, {"localPort", "18090"}}, json::object()}),
       "SaveProfile: argument 1 could not be decoded: \"localPort\" must be an integer, not a string"},
      {"DeleteProfile", json::array({json::object()}), "DeleteProfile: argument 1 could not be decoded: expected a text"},
      {"ListProfiles", json::object(), "ListProfiles: the arguments must be a list"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.method, c.args), json({{"error", c.error}})) << c.method << " " << c.args.dump();
  }
  // Nothing was saved by the refused calls.
  EXPECT_EQ(call("ListProfiles", json::array()), json({{"result", json::array()}}));
}

TEST_F(BridgeTest, TransferCallsReachTheFileManagerWithTheirArguments) {
  // Nothing queued yet: an empty list, never null.
  EXPECT_EQ(app::EncodeReply(*app::Call(*application, "ListTransfers", json::array())), R"({"result":[]})");
  EXPECT_EQ(call("ClearTransfers", json::array()), json({{"result", nullptr}}));
  struct Case {
    std::string method;
    json args;
    std::string error;
  };
  const Case cases[] = {
      // Decoded and handed over: the file manager's own answers.
      {"UploadFiles", json::array({json::array(), "/srv"}), "select a file or folder to upload"},
      {"UploadFiles", json::array({nullptr, nullptr}), "select a file or folder to upload"},
      {"DownloadFiles", json::array({json::array(), "/tmp"}), "select a file or folder to download"},
      {"UploadFiles", json::array({json::array({"/tmp"}), "/srv"}), "open a server connection first"},
      {"DownloadFiles", json::array({json::array({"/srv/a"}), "/tmp"}), "open a server connection first"},
      {"CancelTransfer", json::array({"0123456789abcdef"}), "transfer not found"},
      {"CancelTransferBatch", json::array({"0123456789abcdef"}), "transfer not found"},
      {"ResolveTransfer", json::array({"0123456789abcdef", "Replace"}), "choose skip, replace, or replace all"},
      {"ResolveTransfer", json::array({"0123456789abcdef", "replace_all"}),
       "no file conflict is waiting for a choice"},
      // Refused by the bridge.
      {"UploadFiles", json::array({"/tmp", "/srv"}), "UploadFiles: argument 1 could not be decoded: expected a list of texts"},
      {"DownloadFiles", json::array({json::array({"/srv/a", 7}), "/tmp"}),
       "DownloadFiles: argument 1 could not be decoded: expected a list of texts"},
      {"UploadFiles", json::array({json::array({"/tmp"}), json::array({"/srv"})}),
       "UploadFiles: argument 2 could not be decoded: expected a text"},
      {"UploadFiles", json::array({json::array({"/tmp"})}), "UploadFiles takes 2 arguments, not 1"},
      {"ResolveTransfer", json::array({"0123456789abcdef"}), "ResolveTransfer takes 2 arguments, not 1"},
      {"ResolveTransfer", json::array({"0123456789abcdef", true}),
       "ResolveTransfer: argument 2 could not be decoded: expected a text"},
      {"CancelTransfer", json::array({1}), "CancelTransfer: argument 1 could not be decoded: expected a text"},
      {"ListTransfers", json::array({""}), "ListTransfers takes 0 arguments, not 1"},
      {"ClearTransfers", json::array({""}), "ClearTransfers takes 0 arguments, not 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.method, c.args), json({{"error", c.error}})) << c.method << " " << c.args.dump();
  }
  EXPECT_EQ(call("ListTransfers", json::array()), json({{"result", json::array()}}));
}

// A name that is not UTF-8 shows with a replacement mark, and its path comes
// back to the program as the exact file, not as the file whose name really
// holds the mark.
TEST_F(BridgeTest, ANameThatIsNotTextTravelsExactlyThroughThePage) {
  if (!support::ByteNames()) GTEST_SKIP() << support::kByteNamesSkipMessage;
  namespace fs = std::filesystem;
  support::TempDir files;
  const fs::path root = files.path();
  const std::string latin = "caf\xe9.txt", shown = "caf\xef\xbf\xbd.txt", folder = "d\xe9 ";
  auto write = [](const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; };
  write(root / latin, "latin");
  write(root / shown, "decoy");
  fs::create_directory(root / folder);
  write(root / folder / "inner", "inner");

  std::string encoded = app::EncodeReply(*app::Call(*application, "ListLocalFiles", json::array({root.string()})));
  EXPECT_TRUE(common::ValidUTF8(encoded));
  json listing = json::parse(encoded)["result"];
  ASSERT_EQ(listing["entries"].size(), 3u) << encoded;
  json folderEntry = listing["entries"][0], latinEntry = listing["entries"][1], decoyEntry = listing["entries"][2];
  EXPECT_EQ(folderEntry["name"], "d\xef\xbf\xbd ");
  EXPECT_EQ(latinEntry["name"], shown);
  EXPECT_EQ(decoyEntry["name"], shown);
  EXPECT_EQ(decoyEntry["path"], (root / shown).string());
  EXPECT_NE(latinEntry["path"], decoyEntry["path"]);

  // Into the folder: its path field text has the mark, its path is exact.
  json inside = call("ListLocalFiles", json::array({folderEntry["path"]}))["result"];
  ASSERT_EQ(inside["entries"].size(), 1u) << inside.dump();
  EXPECT_EQ(inside["entries"][0]["name"], "inner");
  EXPECT_EQ(inside["displayPath"], root.string() + "/d\xef\xbf\xbd ");
  EXPECT_EQ(inside["path"], folderEntry["path"]);
  EXPECT_EQ(call("DeleteLocalFiles", json::array({json::array({inside["entries"][0]["path"]})})),
            json({{"result", nullptr}}));
  EXPECT_FALSE(fs::exists(root / folder / "inner"));

  EXPECT_EQ(call("RenameLocalFile", json::array({latinEntry["path"], "cafe.txt"})), json({{"result", nullptr}}));
  std::ifstream renamed(root / "cafe.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(renamed), {}), "latin");
  std::ifstream decoy(root / shown);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(decoy), {}), "decoy");
  EXPECT_FALSE(fs::exists(root / latin));
}

TEST_F(BridgeTest, ADecodingErrorNeverQuotesTheArgument) {
  const std::string secret = "s3cr3t-Pa55";
  json reply = call("Connect", json::array({"id", {{"passphrase", {{"x", secret}}}}}));
  ASSERT_TRUE(reply.contains("error"));
  EXPECT_EQ(reply.dump().find(secret), std::string::npos);
}

TEST_F(BridgeTest, ErrorsRejectWithTheirTextOnly) {
  EXPECT_EQ(call("OpenBackup", json::array({"nope"})), json({{"error", "connection nope was not found"}}));
  json saved = call("SaveProfile", json::array({backup("B"), json::object()}))["result"];
  EXPECT_EQ(call("ConnectionDetails", json::array({saved["profile"]["id"]})),
            json({{"error", "connection details are available for PostgreSQL / PostGIS connections"}}));
  json invalid = backup("C");
  invalid["sshHost"] = "";
  json r = call("SaveProfile", json::array({invalid, json::object()}));
  ASSERT_TRUE(r.contains("error"));
  EXPECT_EQ(r.size(), 1u);
}

TEST(BridgeStartupError, EveryGuardedMethodRejectsWithTheStartupError) {
  auto application = app::App::WithCore(common::Error("profiles file is not valid: broken"));
  for (const std::string& name : app::MethodNames()) {
    // These need the window, not the core (see keys_test.cpp).
    if (name == "StartupError" || name == "CredentialStoreStatus" || name == "PickPrivateKey" ||
        name == "CopyPublicKey" || name == "CopySetupCommand") {
      continue;
    }
    json args = json::array();
    for (int n = 0; n < 3; ++n) {
      auto reply = app::Call(*application, name, args);
      ASSERT_TRUE(reply);
      if (reply->error.find("takes") == std::string::npos) break;
      args.push_back(nullptr);
    }
    auto reply = app::Call(*application, name, args);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok) << name;
    EXPECT_EQ(reply->error, "profiles file is not valid: broken") << name;
  }
  EXPECT_EQ(app::Call(*application, "StartupError", json::array())->result, "profiles file is not valid: broken");
  // Unguarded: without a core nothing can be saved.
  EXPECT_EQ(app::Call(*application, "CredentialStoreStatus", json::array())->result,
            json({{"available", false}, {"message", connectapp::kNoCredentialStore}}));
}

TEST_F(BridgeTest, TheCredentialStoreStatusSaysWhenSecretsCannotBeSaved) {
  // The fixture's core has no secret store, as when no keyring is reachable:
  // the status says so, and saving a secret still fails with the store's text.
  EXPECT_EQ(app::EncodeReply(*app::Call(*application, "CredentialStoreStatus", json::array())),
            R"({"result":{"available":false,"message":"No credential store is reachable: passwords and )"
            R"(passphrases can be typed but not saved."}})");
  EXPECT_EQ(call("CredentialStoreStatus", json::array({1})),
            json({{"error", "CredentialStoreStatus takes 0 arguments, not 1"}}));
  EXPECT_EQ(call("SaveProfile", json::array({backup("S"), {{"password", "pw"}, {"savePassword", true}}})),
            json({{"error", "credential storage is unavailable"}}));
}

}  // namespace

namespace {

// The import dialog's two calls over the bridge against a configuration in
// a temporary folder, and the jump host the page sets in the editor: the
// records carry the keys the page reads, and the imported profiles come
// back in ListProfiles with their jump hosts.
TEST_F(BridgeTest, SSHConfigHostsAreListedAndImportedWithTheirJumpHosts) {
  // Where no ssh program is installed (Wine), libssh reads the file.
  const bool withSsh = !platform::FindProgram("ssh").empty();
  const auto config = dir / "ssh_config";
  support::WriteFile(config, "Host bastion\n  HostName 192.0.2.7\n  User ops\n"
                             "Host db\n  HostName 10.0.0.5\n  User pg\n  ProxyJump bastion\n"
                             "Host piped\n  ProxyCommand nc %h %p\n");
  support::SetEnv("ZEVRIN_SSH_CONFIG", config.string());
  json listing = call("ListSSHConfigHosts", json::array())["result"];
  support::UnsetEnv("ZEVRIN_SSH_CONFIG");
  EXPECT_EQ(listing["path"], config.string());
  EXPECT_EQ(listing["resolver"], withSsh ? "ssh" : "libssh");
  EXPECT_EQ(listing["error"], "");
  ASSERT_EQ(listing["hosts"].size(), 3u);
  EXPECT_EQ(listing["hosts"][1], json({{"alias", "db"}, {"hostName", "10.0.0.5"}, {"port", 22}, {"user", "pg"},
                                       {"identityFile", ""}, {"proxyJump", "bastion"}, {"proxyCommand", false},
                                       {"importable", true}, {"reason", ""}}));
  EXPECT_EQ(listing["hosts"][2]["reason"], "ProxyCommand is not supported; use a jump host");
  EXPECT_EQ(listing["hosts"][2]["proxyCommand"], true);

  support::SetEnv("ZEVRIN_SSH_CONFIG", config.string());
  json outcome = call("ImportSSHConfigHosts", json::array({json::array({"db", "piped"}), "postgres"}))["result"];
  support::UnsetEnv("ZEVRIN_SSH_CONFIG");
  ASSERT_EQ(outcome["created"].size(), 2u) << outcome.dump();
  EXPECT_EQ(outcome["created"][0]["name"], "bastion");
  EXPECT_EQ(outcome["created"][0]["jumpHost"], true);
  EXPECT_EQ(outcome["skipped"], json::array({{{"alias", "piped"}, {"reason", "ProxyCommand is not supported; use a jump host"}}}));
  json listed = call("ListProfiles", json::array())["result"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["profile"]["name"], "db");
  EXPECT_EQ(listed[1]["profile"]["jumpProfileId"], outcome["created"][0]["profileId"]);
  EXPECT_FALSE(listed[0]["profile"].contains("jumpProfileId"));

  // The editor's choice: another profile as the jump host, then none again.
  json edited = listed[0]["profile"];
  edited["jumpProfileId"] = listed[1]["profile"]["id"];
  json refused = call("SaveProfile", json::array({edited, json::object()}));
  EXPECT_EQ(refused["error"], "the jump host chain loops back to this profile");
  json direct = listed[1]["profile"];
  direct["jumpProfileId"] = "";
  EXPECT_FALSE(call("SaveProfile", json::array({direct, json::object()}))["result"]["profile"].contains("jumpProfileId"));
}

}  // namespace
