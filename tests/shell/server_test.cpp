// The browser-mode server in process: which requests it answers, and that
// calls run side by side.
#include "shell/web/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <string>

#include "app/assets.h"
#include "app/bridge.h"
#include "bridge_client.h"
#include "support/net.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = profiles::Store::Open((dir / "profiles.json").string());
    ASSERT_TRUE(store);
    auto hosts = sshclient::NewHostKeyStore((dir / "known_hosts").string(), {});
    ASSERT_TRUE(hosts);
    auto core = connectapp::Core::New(std::move(*store), nullptr, std::move(*hosts));
    application = app::App::WithCore(core);
    auto s = shell::web::Server::Start(*application, {});
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    client.emplace(server->Port(), server->Token());
  }
  void TearDown() override {
    if (server) server->Stop();
    if (application) application->shutdown();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server->Port()); }

  support::TempDir dir;
  std::unique_ptr<app::App> application;
  std::unique_ptr<shell::web::Server> server;
  std::optional<shelltest::BridgeClient> client;
};

TEST_F(ServerTest, TokenIsFreshRandomHexAndTheAddressCarriesIt) {
  EXPECT_TRUE(std::all_of(server->Token().begin(), server->Token().end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(server->Token().size(), 64u);
  EXPECT_EQ(server->Address(), "http://" + host() + "/#" + server->Token());
  auto second = shell::web::Server::Start(*application, {});
  ASSERT_TRUE(second);
  EXPECT_NE((*second)->Token(), server->Token());
  EXPECT_NE((*second)->Port(), server->Port());
}

TEST_F(ServerTest, ItsPortIsItsAlone) {
  // A second server of the same user on the same port would take a share of
  // the page's calls.
  auto second = shell::web::Server::Start(*application, {.port = server->Port()});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "could not listen on 127.0.0.1:" + std::to_string(server->Port()));
  EXPECT_EQ(client->Call("StartupError", json::array()), json({{"result", ""}}));
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(ServerTest, AFloodOfConnectionsCostsABoundedNumberOfThreads) {
  const size_t before = threadCount();
  // Three times as many connections as workers, fewer than the server
  // queues. Each sends a header one byte a second, so that whatever serves
  // it stays busy with it.
  std::vector<support::Fd> flood;
  auto last = std::chrono::steady_clock::now();
  size_t most = 0;
  auto trickle = [&] {
    most = std::max(most, threadCount());
    if (std::chrono::steady_clock::now() - last < 1s) return;
    last = std::chrono::steady_clock::now();
    for (const support::Fd& f : flood) support::SendAll(f.get(), "x");
  };
  for (size_t i = 0; i < 3 * shell::web::kConnectionWorkers; ++i) {
    flood.push_back(support::ConnectLoopback(server->Port()));
    ASSERT_TRUE(flood.back().valid()) << i;
    ASSERT_TRUE(support::SendAll(flood.back().get(), "GET / HTTP/1.1\r\nX-Slow: "));
    trickle();
  }
  for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;) {
    trickle();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(most, before + shell::web::kConnectionWorkers);
  // Once the flood ends the calls are answered again.
  flood.clear();
  EXPECT_EQ(client->Call("StartupError", json::array()), json({{"result", ""}}));
}

TEST_F(ServerTest, CallsWithoutTheRightTokenAreRefused) {
  const std::string port = std::to_string(server->Port());
  const std::string wrong = std::string(server->Token().size(), server->Token()[0] == 'a' ? 'b' : 'a');
  for (const std::string& auth : std::vector<std::string>{std::string(), "Bearer", "Bearer " + wrong, "Bearer " + server->Token() + "0",
                                  "Bearer " + server->Token().substr(1), "Basic " + server->Token(),
                                  server->Token()}) {
    httplib::Headers h;
    h.emplace("Authorization", auth);
    shelltest::HttpReply r = client->Post("ListProfiles", "[]", h);
    EXPECT_EQ(r.status, 401) << "Authorization: " << auth;
    EXPECT_EQ(r.body.find("result"), std::string::npos);
  }
  EXPECT_EQ(client->Post("ListProfiles", "[]", {{"Authorization", "bearer " + server->Token()}}).status, 200);
}

TEST_F(ServerTest, OnlyThisServersOwnNameAndOriginAreServed) {
  const std::string port = std::to_string(server->Port());
  const std::string other = std::to_string(server->Port() == 65535 ? 1 : server->Port() + 1);
  struct Case {
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {{{"Host", "127.0.0.1:" + port}}, 200},
      {{{"Host", "localhost:" + port}}, 200},
      {{{"Host", "LocalHost:" + port}}, 200},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "http://127.0.0.1:" + port}}, 200},
      {{{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}, 200},
      // DNS rebinding: another name that resolves to 127.0.0.1.
      {{{"Host", "attacker.example:" + port}}, 403},
      {{{"Host", "127.0.0.1"}}, 403},
      {{{"Host", "127.0.0.1:" + other}}, 403},
      {{{"Host", "127.0.0.2:" + port}}, 403},
      {{{"Host", "[::1]:" + port}}, 403},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "http://attacker.example"}}, 403},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "http://127.0.0.1:" + other}}, 403},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "https://127.0.0.1:" + port}}, 403},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "null"}}, 403},
  };
  for (const Case& c : cases) {
    std::string desc;
    for (const auto& [k, v] : c.headers) desc += k + ": " + v + "; ";
    EXPECT_EQ(client->Post("ListProfiles", "[]", c.headers).status, c.status) << desc;
    EXPECT_EQ(client->Get("/", c.headers).status, c.status) << "GET / " << desc;
  }
}

TEST_F(ServerTest, OnlyJSONBodiesReachTheMethods) {
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "application/jsonx", "text/json"}) {
    EXPECT_EQ(client->Post("ListProfiles", "[]", {}, type).status, 415) << type;
  }
  // The HTTP library refuses a multipart body that does not parse before
  // the bridge sees it; either way no method runs.
  EXPECT_EQ(client->Post("ListProfiles", "[]", {}, "multipart/form-data; boundary=x").status / 100, 4);
  for (const char* type : {"application/json", "application/json; charset=utf-8", "Application/JSON"}) {
    EXPECT_EQ(client->Post("ListProfiles", "[]", {}, type).status, 200) << type;
  }
  for (const char* body : {"", "{}", "\"x\"", "[1,", "null"}) {
    EXPECT_EQ(client->Post("ListProfiles", body).status, 400) << body;
  }
}

TEST_F(ServerTest, UnknownAndLowerCaseMethodsAreNotFound) {
  for (const char* method : {"startup", "shutdown", "beforeClose", "ready", "copyClipboard", "NoSuchMethod",
                             "listProfiles", "filesConnect", "listTransfers", "generateSSHKey"}) {
    EXPECT_EQ(client->Post(method, "[]").status, 404) << method;
  }
}

TEST_F(ServerTest, RepliesCarryTheResultOrTheErrorText) {
  EXPECT_EQ(client->Call("ListProfiles", json::array()), json({{"result", json::array()}}));
  EXPECT_EQ(client->Call("StartupError", json::array()), json({{"result", ""}}));
  EXPECT_EQ(client->Call("DeleteProfile", json::array({"abc"})), json({{"error", "connection abc was not found"}}));
  EXPECT_EQ(client->Call("Connect", json::array({"abc"})), json({{"error", "Connect takes 2 arguments, not 1"}}));
  EXPECT_EQ(client->Call("Disconnect", json::array({42})),
            json({{"error", "Disconnect: argument 1 could not be decoded: expected a text"}}));
  json status = client->Call("Disconnect", json::array({"abc"}))["result"];
  EXPECT_EQ(status["state"], "disconnected");
  EXPECT_EQ(status.size(), 11u);
}

TEST_F(ServerTest, ServesTheUIFilesAndNothingElse) {
  shelltest::HttpReply page = client->Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("./assets/zevrin-bridge.js"), std::string::npos);
  for (const app::Asset& a : app::EmbeddedAssets()) {
    if (a.path == "/index.html") continue;
    shelltest::HttpReply r = client->Get(std::string(a.path));
    EXPECT_EQ(r.status, 200) << a.path;
    EXPECT_EQ(r.body, a.body) << a.path;
  }
  shelltest::HttpReply script = client->Get(shell::web::kBridgeScriptPath);
  EXPECT_EQ(script.status, 200);
  EXPECT_NE(script.body.find("zevrin.connect.App"), std::string::npos);
  for (const std::string& name : app::MethodNames()) {
    EXPECT_NE(script.body.find('"' + name + '"'), std::string::npos) << name;
  }
  for (const char* path : {"/index.html", "/assets/", "/assets/missing.js", "/bridge/ListProfiles", "/etc/passwd",
                           "/assets/../index.html", "/favicon.ico"}) {
    EXPECT_EQ(client->Get(path).status, 404) << path;
  }
}

// One policy for the page wherever it is shown: the header says everything
// the page's own meta policy says, word for word, and nothing looser.
TEST_F(ServerTest, ThePolicyHeaderIsThePagesOwnPolicy) {
  httplib::Client http("127.0.0.1", server->Port());
  auto page = http.Get("/");
  ASSERT_TRUE(page);
  const std::string header = page->get_header_value("Content-Security-Policy");
  const std::string marker = "http-equiv=\"Content-Security-Policy\" content=\"";
  auto at = page->body.find(marker);
  ASSERT_NE(at, std::string::npos) << "the page carries its own policy";
  at += marker.size();
  const std::string meta = page->body.substr(at, page->body.find('"', at) - at);
  auto directives = [](const std::string& policy) {
    std::set<std::string> out;
    std::size_t from = 0;
    while (from < policy.size()) {
      std::size_t end = policy.find(';', from);
      if (end == std::string::npos) end = policy.size();
      std::string d = policy.substr(from, end - from);
      d.erase(0, d.find_first_not_of(' '));
      d.erase(d.find_last_not_of(' ') + 1);
      if (!d.empty()) out.insert(d);
      from = end + 1;
    }
    return out;
  };
  std::set<std::string> extra = directives(header);
  for (const std::string& d : directives(meta)) {
    EXPECT_EQ(extra.erase(d), 1u) << "the header lacks or loosens: " << d;
  }
  // Only a header can forbid framing; it is the one thing it adds.
  EXPECT_EQ(extra, (std::set<std::string>{"frame-ancestors 'none'"}));
}

TEST_F(ServerTest, ASlowCallDoesNotHoldUpOthers) {
  // A server that accepts the TCP connection and never speaks SSH keeps
  // Connect waiting for its whole time-out.
  support::Fd silent = support::ListenLoopback(0);
  ASSERT_TRUE(silent.valid());
  json profile = {{"name", "Slow"},
                  {"type", "postgres"},
                  {"sshHost", "127.0.0.1"},
                  {"sshPort", support::LocalPort(silent.get())},
                  {"username", "nobody"},
                  {"authMethod", "password"},
                  {"localPort", support::FindFreePort()},
                  {"connectTimeoutSec", 15}};
  std::string id = client->Result("SaveProfile", json::array({profile, json::object()}))["profile"]["id"];

  auto slow = std::async(std::launch::async, [&] { return client->Call("Connect", json::array({id, {{"password", "pw"}}})); });
  // Wait until the tunnel is dialling, then ask for the list while it does.
  json state;
  for (int i = 0; i < 400; ++i) {
    state = client->Result("ListProfiles", json::array())[0]["status"]["state"];
    if (state == "connecting") break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(state, "connecting");
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(client->Result("StartupError", json::array()), "");
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  // Ending the program cuts the dial short.
  application->shutdown();
  json r = slow.get();
  EXPECT_FALSE(r["result"]["ok"]) << r.dump();
}

}  // namespace
