// The settings of one SSH dial.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "platform/fd.h"
#include "sshclient/host_key_callback.h"

namespace sshclient {

// Connects to the user's SSH agent; the caller owns the returned socket.
using AgentDialer = std::function<common::Result<platform::UniqueFd>()>;

namespace authmethod {
inline constexpr const char* Password = "password";
inline constexpr const char* PrivateKey = "privatekey";
inline constexpr const char* Agent = "agent";
}  // namespace authmethod

struct Config {
  std::string Host;  // an IPv6 literal comes without brackets; dialled untrimmed
  long long Port = 0;  // 0 means 22
  std::string User;
  std::string AuthMethod;  // "password", "privatekey" or "agent", exactly
  std::string PrivateKeyPath;
  std::string Passphrase;
  std::string Password;
  std::chrono::milliseconds Timeout{0};  // TCP connect plus handshake; <= 0 means 20 s
  HostKeyCallback HostKeyCheck;
  // The host key types HostKeyCheck holds per server; the server is asked
  // for one of these first. Optional: none means the library's own order.
  HostKeyTypes KnownKeyTypes;
  AgentDialer AgentDial;
  // The SSH server this one is reached through, as OpenSSH's -J does: dialled
  // first with its own settings (and its own Jump, if any), then asked for a
  // "direct-tcpip" channel to Host:Port that carries this connection. The
  // host key is still checked under Host:Port. None for a direct connection.
  std::shared_ptr<const Config> Jump;
  // How texts name this server ("bastion"), and the caller's own key for it;
  // a jump host's failure carries both in a JumpHostError.
  std::string Label;
  std::string Tag;
};

}  // namespace sshclient
