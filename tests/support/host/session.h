// One Windows test process's conversation with the fixture host: it reads
// requests (see support/host_protocol.h), runs them with the Linux fixture
// classes, and answers. The objects a session starts are its own.
//
// Owner: Serve runs on the session's thread, which owns the connection and
// every fixture made through it; children started here get their
// parent-death signal from this thread, so they end with the session even
// if the host is killed.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/agent.h"
#include "support/host/agent_relay.h"
#include "support/net.h"
#include "support/process.h"
#include "support/sshd.h"

namespace support::host {

class Session {
 public:
  explicit Session(std::string token) : token_(std::move(token)) {}
  // Serves the connection until the peer closes it or breaks the protocol,
  // then ends everything the session started.
  void Serve(Fd conn);

 private:
  struct AgentEntry {
    std::unique_ptr<Agent> agent;
    std::unique_ptr<AgentRelay> relay;
  };

  nlohmann::json answer(const nlohmann::json& req);
  nlohmann::json dispatch(const std::string& op, const nlohmann::json& req);
  nlohmann::json sshdOp(const std::string& op, const nlohmann::json& req);
  nlohmann::json childOp(const std::string& op, const nlohmann::json& req);
  nlohmann::json agentOp(const std::string& op, const nlohmann::json& req);

  std::string token_;
  bool greeted_ = false;
  int nextId_ = 1;
  std::map<int, std::unique_ptr<Sshd>> sshds_;
  std::map<int, ChildProcess> children_;
  std::map<int, AgentEntry> agents_;
};

}  // namespace support::host
