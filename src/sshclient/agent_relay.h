// A stand-in SSH agent that libssh talks to while a dial authenticates.
// libssh 0.10 offers every key its agent lists, in order, and has no public
// call to offer one agent key of our choosing; a server that allows a few
// attempts (sshd's MaxAuthTries) closes the login before the right key
// comes up. The relay lists only the key the dial chooses for the next
// attempt and forwards sign requests for that key, and nothing else, to the
// real agent.
//
// Owner: the AgentRelay owns one thread, which owns the relay's end of a
// socket pair and borrows the real agent's socket (the dial's, open for the
// relay's whole life). The other end of the pair goes to libssh, which
// closes it when its session is freed. The destructor stops and joins the
// thread; every read and write of the thread is bounded by the dial's token.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/cancel.h"
#include "common/result.h"
#include "platform/fd.h"
#include "sshclient/agent_identities.h"

namespace sshclient {

class AgentRelay {
 public:
  // Starts the thread; the token (the dial's, with its deadline) bounds
  // every wait on either socket.
  static common::Result<std::unique_ptr<AgentRelay>> Start(const common::Token& token, int agentFd);
  ~AgentRelay();
  AgentRelay(const AgentRelay&) = delete;
  AgentRelay& operator=(const AgentRelay&) = delete;

  // The socket libssh is to use as its agent; the caller owns it from here.
  platform::UniqueFd TakeLibraryEnd() { return std::move(libraryEnd_); }
  // The key the next listing shows; none lists nothing.
  void Offer(std::optional<AgentIdentity> identity);

 private:
  AgentRelay(const common::Token& token, int agentFd);
  void run();
  std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& request);

  const int agentFd_;
  common::Token token_;
  common::Canceller stop_;
  platform::UniqueFd relayEnd_;    // the thread's
  platform::UniqueFd libraryEnd_;  // until taken
  std::mutex mu_;
  std::optional<AgentIdentity> offered_;  // mu_
  std::thread thread_;
};

}  // namespace sshclient
