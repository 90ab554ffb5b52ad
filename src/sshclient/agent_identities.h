// Asking an SSH agent for its identities over its socket, before any network
// activity, so "the agent has no keys" and "the agent did not answer" are told
// apart from an authentication failure.
#pragma once

#include <cstddef>

#include "common/cancel.h"
#include "common/result.h"

namespace sshclient {

// The number of identities the agent holds, or an error when it did not
// answer the request properly.
common::Result<std::size_t> CountAgentIdentities(const common::Token& token, int agentFd);

}  // namespace sshclient
