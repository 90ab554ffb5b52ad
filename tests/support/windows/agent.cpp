// On Windows the agent runs on the Linux side under the fixture host, which
// relays loopback TCP connections to its socket; a named pipe in this
// process relays to that, so the program under test reaches the agent as it
// reaches Windows' own.
#include "support/agent.h"

#include <windows.h>

#include <random>

#include "support/host_protocol.h"
#include "support/windows/host_client.h"
#include "support/windows/pipe_relay.h"

namespace support {

struct Agent::Pipe {
  std::unique_ptr<PipeRelay> relay;
};

std::unique_ptr<Agent> Agent::Start() {
  nlohmann::json a = host::Call({{"op", "agent.start"}});
  if (!a.value("ok", false)) {
    ADD_FAILURE() << "ssh-agent: " << a.value("error", std::string("fixture host failed"));
    return nullptr;
  }
  std::unique_ptr<Agent> agent(new Agent());
  agent->hostId_ = a.at("id").get<int>();
  agent->childSocket_ = a.at("socket").get<std::string>();
  // A name of its own per agent, so tests running side by side never meet
  // each other's agent, nor the user's at \\.\pipe\openssh-ssh-agent.
  std::random_device rd;
  std::wstring name = L"\\\\.\\pipe\\zevrin-test-agent-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(rd());
  agent->pipe_ = std::make_unique<Pipe>();
  agent->pipe_->relay = PipeRelay::Start(name, a.at("relayPort").get<int>(), a.at("relaySecret").get<std::string>());
  if (!agent->pipe_->relay) return nullptr;
  agent->socket_ = std::filesystem::path(name);
  return agent;
}

Agent::~Agent() {
  // The pipe goes first, so no client is relayed to an agent that is gone.
  pipe_.reset();
  if (hostId_ > 0) host::Call({{"op", "agent.release"}, {"id", hostId_}});
}

testing::AssertionResult Agent::Add(const std::filesystem::path& privateKey, const std::string& passphrase) {
  nlohmann::json a = host::Call(
      {{"op", "agent.add"}, {"id", hostId_}, {"path", host::ToHostPath(privateKey)}, {"passphrase", passphrase}});
  if (a.value("ok", false)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << a.value("error", std::string("fixture host failed"));
}

std::vector<std::string> Agent::Fingerprints() const {
  nlohmann::json a = host::Call({{"op", "agent.fingerprints"}, {"id", hostId_}});
  return a.value("fingerprints", std::vector<std::string>());
}

}  // namespace support
