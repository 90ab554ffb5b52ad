#include "support/host/session.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/host_protocol.h"

namespace support::host {
namespace {

using nlohmann::json;

// A request is never larger than a test's stdin text, and those are a few
// MiB at most.
constexpr size_t kMaxLine = 64 << 20;

EnvAdditions envFrom(const json& j) {
  EnvAdditions env;
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) env[k] = v.get<std::string>();
  }
  return env;
}

json fail(const std::string& why) { return {{"ok", false}, {"error", why}}; }

SshdOptions sshdOptionsFrom(const json& j) {
  SshdOptions o;
  if (j.contains("hostKeyTypes")) o.hostKeyTypes = j["hostKeyTypes"].get<std::vector<std::string>>();
  if (j.value("passwordLogin", "allowed") == "refused") o.passwordLogin = PasswordLogin::Refused;
  o.ciphers = j.value("ciphers", "");
  o.sftpSubsystem = j.value("sftpSubsystem", o.sftpSubsystem);
  if (j.contains("extraConfig")) o.extraConfig = j["extraConfig"].get<std::vector<std::string>>();
  return o;
}

}  // namespace

void Session::Serve(Fd conn) {
  std::string buffer;
  for (;;) {
    size_t nl = buffer.find('\n');
    if (nl == std::string::npos) {
      if (buffer.size() > kMaxLine) break;
      ReadResult r = ReadSome(conn.get(), std::chrono::hours(1));
      if (r.outcome == ReadResult::Outcome::Timeout) continue;
      if (r.outcome != ReadResult::Outcome::Data) break;
      buffer += r.data;
      continue;
    }
    std::string line = buffer.substr(0, nl);
    buffer.erase(0, nl + 1);
    json req = json::parse(line, nullptr, false);
    if (req.is_discarded() || !req.is_object()) break;
    if (!greeted_) {
      if (req.value("op", "") != "hello" || req.value("token", "") != token_) break;
      greeted_ = true;
      if (!SendAll(conn.get(), json({{"ok", true}}).dump() + "\n")) break;
      continue;
    }
    if (!SendAll(conn.get(), answer(req).dump() + "\n")) break;
  }
  // The relays go before their agents, the agents and servers before the
  // folders they live in (each object removes its own).
  for (auto& [id, a] : agents_) a.relay.reset();
  agents_.clear();
  sshds_.clear();
  children_.clear();
}

json Session::answer(const json& req) {
  testing::TestPartResultArray results;
  json out;
  {
    // What the Linux fixtures report as test failures goes back to the
    // Windows test, which raises it there.
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    try {
      out = dispatch(req.value("op", ""), req);
    } catch (const std::exception& e) {
      out = fail(std::string("bad request: ") + e.what());
    }
  }
  json failures = json::array();
  for (int i = 0; i < results.size(); ++i) {
    if (results.GetTestPartResult(i).failed()) failures.push_back(results.GetTestPartResult(i).message());
  }
  if (!failures.empty()) out["failures"] = failures;
  if (!out.contains("ok")) out["ok"] = true;
  return out;
}

json Session::dispatch(const std::string& op, const json& req) {
  if (op == "run") {
    CommandResult r = RunCommand(req.at("argv").get<std::vector<std::string>>(), FromHex(req.value("stdin", "")),
                                 envFrom(req.value("env", json::object())),
                                 std::chrono::milliseconds(req.value("timeoutMs", 60000)));
    return {{"exitCode", r.exitCode}, {"out", ToHex(r.out)}, {"err", ToHex(r.err)}};
  }
  if (op.rfind("sshd.", 0) == 0) return sshdOp(op.substr(5), req);
  if (op.rfind("child.", 0) == 0) return childOp(op.substr(6), req);
  if (op.rfind("agent.", 0) == 0) return agentOp(op.substr(6), req);
  return fail("unknown request " + op);
}

json Session::sshdOp(const std::string& op, const json& req) {
  if (op == "start") {
    auto s = Sshd::Start(sshdOptionsFrom(req.value("options", json::object())));
    if (!s) return fail("sshd did not start");
    json out{{"host", s->host()}, {"port", s->port()}, {"user", s->user()},
             {"dir", s->dir().path().string()}, {"log", s->logPath().string()}};
    if (s->password()) out["password"] = *s->password();
    int id = nextId_++;
    out["id"] = id;
    sshds_[id] = std::move(s);
    return out;
  }
  auto it = sshds_.find(req.at("id").get<int>());
  if (it == sshds_.end()) return fail("no such sshd");
  Sshd& s = *it->second;
  auto verdict = [](const testing::AssertionResult& r) {
    return r ? json{{"ok", true}} : fail(r.message());
  };
  if (op == "authorizeKey") return verdict(s.AuthorizeKey(req.at("path").get<std::string>()));
  if (op == "authorizeKeyLine") return verdict(s.AuthorizeKeyLine(req.at("line").get<std::string>()));
  if (op == "hostKeyPub") return {{"path", s.HostKeyPub(req.at("type").get<std::string>()).string()}};
  if (op == "knownHostsLine") {
    Hashing h = req.value("hashed", false) ? Hashing::Hashed : Hashing::Plain;
    return {{"line", s.KnownHostsLine(req.at("type").get<std::string>(), h)}};
  }
  if (op == "stop") {
    s.Stop();
    return {{"ok", true}};
  }
  if (op == "kill") {
    s.Kill();
    return {{"ok", true}};
  }
  if (op == "restart") return verdict(s.Restart());
  if (op == "running") return {{"running", s.Running()}};
  if (op == "log") {
    return {{"text", ToHex(s.LogText())}};
  }
  if (op == "release") {
    sshds_.erase(it);
    return {{"ok", true}};
  }
  return fail("unknown request sshd." + op);
}

json Session::childOp(const std::string& op, const json& req) {
  if (op == "spawn") {
    auto group = req.value("ownGroup", false) ? ChildProcess::Group::Own : ChildProcess::Group::Inherit;
    auto child = ChildProcess::Spawn(req.at("argv").get<std::vector<std::string>>(),
                                     envFrom(req.value("env", json::object())),
                                     req.value("output", std::string("/dev/null")), group);
    if (!child) return fail("cannot start " + req.at("argv").at(0).get<std::string>());
    int id = nextId_++;
    json out{{"id", id}, {"pid", child->pid()}};
    children_.emplace(id, std::move(*child));
    return out;
  }
  auto it = children_.find(req.at("id").get<int>());
  if (it == children_.end()) return fail("no such child");
  ChildProcess& c = it->second;
  if (op == "running") return {{"running", c.Running()}};
  if (op == "signal") {
    c.Signal(req.at("signal").get<int>());
    return {{"ok", true}};
  }
  if (op == "wait") {
    auto code = c.Wait(std::chrono::milliseconds(req.at("timeoutMs").get<int64_t>()));
    return code ? json{{"code", *code}} : json{{"code", nullptr}};
  }
  if (op == "terminate") {
    c.Terminate(std::chrono::milliseconds(req.at("graceMs").get<int64_t>()));
    return {{"ok", true}};
  }
  if (op == "release") {
    children_.erase(it);
    return {{"ok", true}};
  }
  return fail("unknown request child." + op);
}

json Session::agentOp(const std::string& op, const json& req) {
  if (op == "start") {
    AgentEntry e;
    e.agent = Agent::Start();
    if (!e.agent) return fail("ssh-agent did not start");
    e.relay = AgentRelay::Start(e.agent->socket());
    if (!e.relay) return fail("cannot listen for the agent relay");
    int id = nextId_++;
    json out{{"id", id}, {"socket", e.agent->socket().string()}, {"relayPort", e.relay->port()},
             {"relaySecret", e.relay->secret()}};
    agents_[id] = std::move(e);
    return out;
  }
  auto it = agents_.find(req.at("id").get<int>());
  if (it == agents_.end()) return fail("no such agent");
  Agent& a = *it->second.agent;
  if (op == "add") {
    testing::AssertionResult r = a.Add(req.at("path").get<std::string>(), req.value("passphrase", ""));
    return r ? json{{"ok", true}} : fail(r.message());
  }
  if (op == "fingerprints") return {{"fingerprints", a.Fingerprints()}};
  if (op == "release") {
    it->second.relay.reset();
    agents_.erase(it);
    return {{"ok", true}};
  }
  return fail("unknown request agent." + op);
}

}  // namespace support::host
