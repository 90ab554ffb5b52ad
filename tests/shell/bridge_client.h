// Calls the program's bridge over HTTP as the page does.
#pragma once

#include <httplib.h>

#include <string>

#include <nlohmann/json.hpp>

namespace shelltest {

struct HttpReply {
  int status = 0;  // 0 when the request failed
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class BridgeClient {
 public:
  BridgeClient(int port, std::string token) : port_(port), token_(std::move(token)) {}

  // POST /bridge/method with the arguments; headers replace the page's own
  // (Host, Authorization, Content-Type) when given.
  HttpReply Post(const std::string& method, const std::string& body, const httplib::Headers& extra = {},
                 const std::string& contentType = "application/json") const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(120, 0);
    httplib::Headers headers = extra;
    if (headers.find("Authorization") == headers.end()) headers.emplace("Authorization", "Bearer " + token_);
    auto res = cli.Post(("/bridge/" + method).c_str(), headers, body, contentType.c_str());
    if (!res) return {};
    return {res->status, res->body};
  }

  // The call's {"result": ...} or {"error": ...} reply; fails the test on
  // any other answer.
  nlohmann::json Call(const std::string& method, const nlohmann::json& args) const {
    HttpReply r = Post(method, args.dump());
    EXPECT_EQ(r.status, 200) << method << ": " << r.body;
    return r.json();
  }
  // The result of a call that must succeed.
  nlohmann::json Result(const std::string& method, const nlohmann::json& args) const {
    nlohmann::json reply = Call(method, args);
    EXPECT_TRUE(reply.is_object() && reply.contains("result")) << method << ": " << reply.dump();
    return reply.is_object() && reply.contains("result") ? reply["result"] : nlohmann::json();
  }

  HttpReply Get(const std::string& path, const httplib::Headers& headers = {}) const {
    httplib::Client cli("127.0.0.1", port_);
    auto res = cli.Get(path.c_str(), headers);
    if (!res) return {};
    return {res->status, res->body};
  }

  int port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  int port_;
  std::string token_;
};

}  // namespace shelltest
