#include "sshclient/agent_relay.h"

#include "platform/net.h"

namespace sshclient {

AgentRelay::AgentRelay(const common::Token& token, int agentFd) : agentFd_(agentFd) {
  auto [t, stop] = common::WithCancel(token);
  token_ = t;
  stop_ = stop;
}

common::Result<std::unique_ptr<AgentRelay>> AgentRelay::Start(const common::Token& token, int agentFd) {
  auto pair = platform::StreamPair();
  if (!pair) return common::Wrap(std::move(pair).error(), "start the SSH agent relay");
  std::unique_ptr<AgentRelay> relay(new AgentRelay(token, agentFd));
  relay->relayEnd_ = std::move(pair->first);
  relay->libraryEnd_ = std::move(pair->second);
  relay->thread_ = std::thread([r = relay.get()] { r->run(); });
  return relay;
}

AgentRelay::~AgentRelay() {
  stop_();
  if (thread_.joinable()) thread_.join();
}

void AgentRelay::Offer(std::optional<AgentIdentity> identity) {
  std::lock_guard<std::mutex> g(mu_);
  offered_ = std::move(identity);
}

// Serves libssh's requests one at a time, as its agent client sends them,
// until libssh closes its end, either socket fails or the token ends. The
// relay's end is closed as the thread ends, so a libssh read still waiting
// sees the end of the stream rather than hanging.
void AgentRelay::run() {
  for (;;) {
    auto request = ReadAgentMessage(token_, relayEnd_.fd());
    if (!request) break;
    std::vector<std::uint8_t> reply = answer(*request);
    if (reply.empty()) break;
    if (!WriteAgentMessage(token_, relayEnd_.fd(), reply)) break;
  }
  platform::ShutdownBoth(relayEnd_.fd());
  (void)relayEnd_.Close();
}

// The answer to one request; empty when the real agent failed, which ends
// the relay.
std::vector<std::uint8_t> AgentRelay::answer(const std::vector<std::uint8_t>& request) {
  std::optional<AgentIdentity> offered;
  {
    std::lock_guard<std::mutex> g(mu_);
    offered = offered_;
  }
  const std::vector<std::uint8_t> failure{agentmsg::Failure};
  switch (request[0]) {
    case agentmsg::RequestIdentities:
      if (!offered) return IdentitiesAnswer({});
      return IdentitiesAnswer({&*offered, 1});
    case agentmsg::SignRequest: {
      // Only the key on offer signs: anything else libssh might ask for
      // never reaches the real agent.
      if (!offered || SignRequestKey(request) != offered->blob) return failure;
      if (!WriteAgentMessage(token_, agentFd_, request)) return {};
      auto signature = ReadAgentMessage(token_, agentFd_);
      if (!signature) return {};
      return std::move(*signature);
    }
    default:
      return failure;
  }
}

}  // namespace sshclient
