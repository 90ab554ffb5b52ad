#include "profiles/profile_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using profiles::Profile;

TEST(ProfileJSON, ObjectKeysInOrderAndKeyPathOnlyWhenSet) {
  Profile p;
  p.ID = "id1";
  p.Name = "n";
  p.SSHPort = 22;
  p.MaxReconnects = 3;
  nlohmann::ordered_json j = profiles::ToJSON(p);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "type", "sshHost", "sshPort", "username", "authMethod",
                                            "remoteHost", "remotePort", "localPort", "connectTimeoutSec",
                                            "keepaliveSec", "maxReconnects"}));
  EXPECT_EQ(j["sshPort"], 22);
  p.PrivateKeyPath = "/k";
  EXPECT_EQ(profiles::ToJSON(p)["privateKeyPath"], "/k");
  EXPECT_EQ(*profiles::FromJSON(profiles::ToJSON(p)), p);
}

TEST(ProfileJSON, ReadsKeysInAnyCaseAndIgnoresUnknownOnes) {
  auto j = nlohmann::json::parse(R"({"ID":"x","NAME":"n","SshPort":2222,"authmethod":"agent","extra":[1,2],
                                     "remoteHost":null,"maxReconnects":-1})");
  auto p = profiles::FromJSON(j);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->ID, "x");
  EXPECT_EQ(p->Name, "n");
  EXPECT_EQ(p->SSHPort, 2222);
  EXPECT_EQ(p->AuthMethod, "agent");
  EXPECT_EQ(p->RemoteHost, "");
  EXPECT_EQ(p->MaxReconnects, -1);
  EXPECT_EQ(p->LocalPort, 0);
}

TEST(ProfileJSON, RefusesWrongTypes) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"({"sshPort":"22"})", R"("sshPort" must be an integer, not a string)"},
      {R"({"sshPort":22.5})", R"("sshPort" must be an integer, not a number with a fraction)"},
      {R"({"sshPort":18446744073709551615})", R"("sshPort" is out of range)"},
      {R"({"name":5})", R"("name" must be a string, not a number)"},
      {R"({"name":true})", R"("name" must be a string, not a boolean)"},
      {R"([1])", "a profile must be an object, not an array"},
  };
  for (const Case& c : cases) {
    auto p = profiles::FromJSON(nlohmann::json::parse(c.json));
    ASSERT_FALSE(p) << c.json;
    EXPECT_EQ(p.error().Message(), c.want) << c.json;
  }
  auto big = profiles::FromJSON(nlohmann::json::parse(R"({"sshPort":9223372036854775807})"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->SSHPort, INT64_MAX);
}

TEST(ProfileJSON, EncodingEscapesAndStaysReadable) {
  Profile p;
  p.Name = "a<b>&\"c\\\x01\t\n\xe2\x80\xa8 caf\xc3\xa9 \xff";
  std::string file = profiles::EncodeFile({p});
  EXPECT_NE(file.find(R"("name": "a\u003cb\u003e\u0026\"c\\\u0001\t\n\u2028 café \ufffd")"), std::string::npos)
      << file;
  auto back = profiles::DecodeFile(file);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].Name, "a<b>&\"c\\\x01\t\n\xe2\x80\xa8 caf\xc3\xa9 \xef\xbf\xbd");
}

TEST(ProfileJSON, LaterKeyOfAnyCaseWins) {
  auto list = profiles::DecodeFile(R"({"profiles":[{"name":"first","NAME":"second"}],"PROFILES":null})");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  list = profiles::DecodeFile(R"({"Profiles":[{"name":"first","NAME":"second"}, null]})");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "second");
  EXPECT_EQ((*list)[1], Profile{});
}

}  // namespace
