// Speaking the SSH agent protocol (draft-miller-ssh-agent) over a socket:
// framing one message, and asking for the identities before any network
// activity, so "the agent has no keys" and "the agent did not answer" are
// told apart from an authentication failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"

namespace sshclient {

namespace agentmsg {
inline constexpr std::uint8_t Failure = 5;
inline constexpr std::uint8_t RequestIdentities = 11;
inline constexpr std::uint8_t IdentitiesAnswer = 12;
inline constexpr std::uint8_t SignRequest = 13;
}  // namespace agentmsg

// One key the agent holds: the public key blob as the wire carries it and
// the agent's comment for it.
struct AgentIdentity {
  std::vector<std::uint8_t> blob;
  std::string comment;
};

// Reads one message (the body after its length; the first byte is the
// message number). A length past what any agent message needs means the peer
// does not speak the protocol.
common::Result<std::vector<std::uint8_t>> ReadAgentMessage(const common::Token& token, int fd);
// Writes one message with its length in front.
common::Status WriteAgentMessage(const common::Token& token, int fd, std::span<const std::uint8_t> body);

// The identities the agent holds, in its order, or an error when it did not
// answer the request properly.
common::Result<std::vector<AgentIdentity>> ListAgentIdentities(const common::Token& token, int agentFd);

// The body of an identities answer listing these keys.
std::vector<std::uint8_t> IdentitiesAnswer(std::span<const AgentIdentity> identities);

// The key blob a sign request names, or an empty blob when the request is
// malformed.
std::vector<std::uint8_t> SignRequestKey(std::span<const std::uint8_t> body);

}  // namespace sshclient
