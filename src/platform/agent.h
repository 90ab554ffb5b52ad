// The connection to the user's SSH agent: on Linux the Unix socket named by
// SSH_AUTH_SOCK; on Windows the named pipe of Windows' OpenSSH agent
// (\\.\pipe\openssh-ssh-agent, or the pipe SSH_AUTH_SOCK names), relayed to
// a loopback socket because libssh speaks to an agent only through a socket.
//
// Owner: the caller owns the socket that comes back. On Windows a detached
// relay thread owns the pipe and the other end of that socket; it ends by
// itself, closing both, when either the agent or the caller closes its side.
#pragma once

#include "common/cancel.h"
#include "common/result.h"
#include "platform/fd.h"

namespace platform {

// How long DialSSHAgent waits for the agent to accept.
inline constexpr common::Clock::duration kAgentDialTimeout = std::chrono::seconds(2);

// A connected, blocking stream socket to the agent, owned by the caller. Any
// failure (no variable, no socket, nobody listening, time-out, or the token
// ending the wait) is the one error "SSH agent is not available" ("Windows
// OpenSSH agent is not available" on Windows, where the agent is that one).
common::Result<Socket> DialSSHAgent(const common::Token& token = common::Token());

}  // namespace platform
