#include <libssh/libssh.h>

#include <chrono>

#include "common/text.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "sshclient/agent_identities.h"
#include "sshclient/client.h"
#include "sshclient/errors.h"
#include "sshclient/host_key_order.h"
#include "sshclient/loop.h"
#include "sshclient/private_key.h"
#include "sshclient/public_key.h"

namespace sshclient {
namespace {

using common::Clock;
constexpr auto kDefaultTimeout = std::chrono::seconds(20);

// The one authentication method of a dial, prepared before any network
// activity.
struct Auth {
  std::string method;
  KeyPtr key;                   // "privatekey"
  platform::UniqueFd agent;     // "agent"
};

common::Result<Auth> prepareAuth(const common::Token& token, const Config& cfg, Clock::duration limit) {
  Auth auth;
  auth.method = cfg.AuthMethod;
  if (cfg.AuthMethod == authmethod::Password) {
    if (cfg.Password.empty()) return MakeAuthError(authkind::PasswordRequired);
    return auth;
  }
  if (cfg.AuthMethod == authmethod::PrivateKey) {
    auto key = SignerFromFile(cfg.PrivateKeyPath, cfg.Passphrase);
    if (!key) return std::move(key).error();
    auth.key = std::move(*key);
    return auth;
  }
  if (cfg.AuthMethod == authmethod::Agent) {
    if (!cfg.AgentDial) {
      return MakeAuthError(authkind::AgentUnavailable, common::Error("no SSH agent dialer is configured"));
    }
    auto conn = cfg.AgentDial();
    if (!conn) return MakeAuthError(authkind::AgentUnavailable, std::move(conn).error());
    auto [limited, cancel] = common::WithTimeout(token, limit);
    auto count = CountAgentIdentities(limited, conn->fd());
    cancel();
    if (!count) {
      return MakeAuthError(authkind::AgentUnavailable, common::Error("the SSH agent did not return identities"));
    }
    if (*count == 0) {
      return MakeAuthError(authkind::AgentUnavailable, common::Error("the SSH agent has no identities"));
    }
    auth.agent = std::move(*conn);
    return auth;
  }
  return common::Error("unsupported SSH authentication method " + common::Quote(cfg.AuthMethod));
}

// A failure of the handshake as the user may see it: secrets redacted, and
// the server's refusal of every method recognised as such.
common::Error sanitizeAuthFailure(const std::string& text, const Config& cfg) {
  std::string redacted = text;
  for (const std::string* secret : {&cfg.Password, &cfg.Passphrase}) {
    if (!secret->empty()) redacted = common::ReplaceAll(redacted, *secret, "[redacted]");
  }
  if (redacted.find("unable to authenticate") != std::string::npos ||
      redacted.find("no supported methods") != std::string::npos) {
    return MakeAuthError(authkind::AuthFailed);
  }
  return common::Error("SSH handshake failed: " + redacted);
}

// Waits until the session's socket can move what libssh wants to move next.
bool waitSession(ssh_session s, int fd, Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  if (left <= 0) return false;
  short ev = platform::kPollIn;
  if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) ev |= platform::kPollOut;
  platform::PollFd pfd{fd, ev, 0};
  auto n = platform::Poll({&pfd, 1}, static_cast<int>(std::min<long long>(left, 1000)));
  return n.ok();
}

common::Result<PublicKey> presentedKey(ssh_session s) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(s, &raw) != SSH_OK || raw == nullptr) return common::Error("no server host key");
  KeyPtr key(raw);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK || b64 == nullptr) {
    return common::Error("cannot encode the server host key");
  }
  auto blob = Base64Decode(b64);
  ssh_string_free_char(b64);
  if (!blob) return common::Error("cannot encode the server host key");
  PublicKey pk;
  pk.blob = std::move(*blob);
  // The type is the first string of the blob, exactly as the server sent it.
  if (pk.blob.size() >= 4) {
    std::size_t n = (std::size_t(pk.blob[0]) << 24) | (std::size_t(pk.blob[1]) << 16) |
                    (std::size_t(pk.blob[2]) << 8) | std::size_t(pk.blob[3]);
    if (n <= pk.blob.size() - 4) pk.type.assign(reinterpret_cast<const char*>(pk.blob.data() + 4), n);
  }
  if (pk.type.empty()) pk.type = ssh_key_type_to_char(ssh_key_type(key.get()));
  return pk;
}

}  // namespace

common::Result<std::shared_ptr<Client>> Dial(const common::Token& token, const Config& cfg) {
  if (auto e = token.Err()) return *e;
  if (common::TrimSpace(cfg.Host).empty()) return common::Error("SSH host is required");
  if (common::TrimSpace(cfg.User).empty()) return common::Error("SSH username is required");
  if (!cfg.HostKeyCheck) return common::Error("SSH host key verification is not configured");
  long long port = cfg.Port == 0 ? 22 : cfg.Port;
  if (port < 1 || port > 65535) return common::Error("SSH port " + std::to_string(cfg.Port) + " is invalid");

  Clock::duration limit = cfg.Timeout > std::chrono::milliseconds::zero() ? Clock::duration(cfg.Timeout)
                                                                          : Clock::duration(kDefaultTimeout);
  if (auto d = token.Deadline()) limit = std::min(limit, *d - Clock::now());
  if (limit <= Clock::duration::zero()) return common::DeadlineExceeded();

  auto auth = prepareAuth(token, cfg, limit);
  if (!auth) return std::move(auth).error();

  std::string address = common::JoinHostPort(cfg.Host, port);
  auto conn = platform::ConnectTCP(token, cfg.Host, static_cast<int>(port), limit);
  if (!conn) return common::Wrap(std::move(conn).error(), "connect to SSH server " + address);
  const Clock::time_point until = Clock::now() + limit;
  std::string remote = platform::PeerAddress(conn->fd());

  SessionPtr session(ssh_new());
  if (!session) return common::Error("SSH handshake failed: cannot create a session");
  ssh_session s = session.get();
  int fd = conn->fd();
  int off = 0;
  int verbosity = SSH_LOG_NOLOG;
  unsigned int portValue = static_cast<unsigned int>(port);
  // libssh puts the host-key algorithms of the keys it finds for the server
  // in ~/.ssh/known_hosts and /etc/ssh/ssh_known_hosts first. Those files are
  // not what HostKeyCheck decides by, and a key type listed only there would
  // make the server present a key the check does not hold: a "changed" key
  // by mistake. So libssh reads no file, and the order comes from the keys
  // the check knows for this server.
  const std::string nothing = platform::NullDevice();
  const std::string hostKeys =
      HostKeyAlgorithms(cfg.KnownKeyTypes ? cfg.KnownKeyTypes(address) : std::vector<std::string>{});
  // The user's ssh_config is not read: the profile is the whole configuration.
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOST, cfg.Host.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &portValue) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, cfg.User.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, nothing.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, nothing.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, hostKeys.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_FD, &fd) != SSH_OK) {
    return sanitizeAuthFailure(ssh_get_error(s), cfg);
  }
  ssh_set_blocking(s, 0);

  int rc = ssh_connect(s);
  conn->Release();  // the session owns the socket from its first connect call
  while (rc == SSH_AGAIN) {
    if (!waitSession(s, fd, until)) {
      DisconnectSession(s);
      return common::Error("SSH handshake failed: i/o timeout");
    }
    rc = ssh_connect(s);
  }
  if (rc != SSH_OK) {
    common::Error e = sanitizeAuthFailure(ssh_get_error(s), cfg);
    DisconnectSession(s);
    return e;
  }

  auto key = presentedKey(s);
  if (!key) {
    DisconnectSession(s);
    return sanitizeAuthFailure(key.error().Message(), cfg);
  }
  if (auto ok = cfg.HostKeyCheck(address, remote, *key); !ok) {
    DisconnectSession(s);
    return std::move(ok).error();
  }

  if (auth->agent) {
    int agentFd = platform::DupFd(auth->agent.fd());
    if (agentFd < 0 || ssh_set_agent_socket(s, agentFd) != SSH_OK) {
      if (agentFd >= 0) platform::UniqueFd(agentFd).Close().ok();
      DisconnectSession(s);
      return MakeAuthError(authkind::AgentUnavailable, common::Error("the SSH agent did not return identities"));
    }
  }
  auto attempt = [&]() -> int {
    if (auth->method == authmethod::Password) return ssh_userauth_password(s, nullptr, cfg.Password.c_str());
    if (auth->method == authmethod::PrivateKey) return ssh_userauth_publickey(s, nullptr, auth->key.get());
    return ssh_userauth_agent(s, nullptr);
  };
  rc = attempt();
  while (rc == SSH_AUTH_AGAIN) {
    if (!waitSession(s, fd, until)) {
      DisconnectSession(s);
      return common::Error("SSH handshake failed: i/o timeout");
    }
    rc = attempt();
  }
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
    DisconnectSession(s);
    return MakeAuthError(authkind::AuthFailed);
  }
  if (rc != SSH_AUTH_SUCCESS) {
    common::Error e = sanitizeAuthFailure(ssh_get_error(s), cfg);
    DisconnectSession(s);
    return e;
  }

  auto loop = std::make_shared<Loop>(std::move(session), std::move(auth->agent));
  if (auto st = loop->Start(); !st) return std::move(st).error();
  return std::shared_ptr<Client>(new Client(std::move(loop)));
}

}  // namespace sshclient
