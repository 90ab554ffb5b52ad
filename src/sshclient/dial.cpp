#include <libssh/libssh.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "platform/agent.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "sshclient/agent_identities.h"
#include "sshclient/agent_relay.h"
#include "sshclient/client.h"
#include "sshclient/errors.h"
#include "sshclient/handshake.h"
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
  KeyPtr key;                  // "privatekey" from the key file
  platform::UniqueFd agent;    // "agent", or "privatekey" through the agent
  // The agent keys to offer, one login attempt each, in this order.
  std::vector<AgentIdentity> offer;
  // The profile's key file chose the one agent key on offer.
  bool namedKey = false;
};

// The agent key whose public half is that of the profile's key file, as
// OpenSSH's IdentitiesOnly picks it: a server that counts every key offered
// then sees only this one, and an encrypted key file needs no passphrase
// while the agent holds it. None when there is no agent, the file shows no
// public key or the agent does not hold it; the key file is used then.
std::optional<Auth> agentKeyFor(const common::Token& token, const Config& cfg, Clock::duration limit) {
  if (!cfg.AgentDial) return std::nullopt;
  auto wanted = PublicHalfOfKeyFile(cfg.PrivateKeyPath);
  if (!wanted) return std::nullopt;
  auto conn = cfg.AgentDial();
  if (!conn) return std::nullopt;
  // The agent is optional here: one that is slow to answer costs no more
  // than its dialling may, and the key file is used instead.
  auto [limited, cancel] = common::WithTimeout(token, std::min(limit, platform::kAgentDialTimeout));
  auto identities = ListAgentIdentities(limited, conn->fd());
  cancel();
  if (!identities) return std::nullopt;
  for (AgentIdentity& id : *identities) {
    if (id.blob != *wanted) continue;
    Auth auth;
    auth.method = authmethod::Agent;
    auth.agent = std::move(*conn);
    auth.offer.push_back(std::move(id));
    auth.namedKey = true;
    return auth;
  }
  return std::nullopt;
}

common::Result<Auth> prepareAuth(const common::Token& token, const Config& cfg, Clock::duration limit) {
  Auth auth;
  auth.method = cfg.AuthMethod;
  if (cfg.AuthMethod == authmethod::Password) {
    if (cfg.Password.empty()) return MakeAuthError(authkind::PasswordRequired);
    return auth;
  }
  if (cfg.AuthMethod == authmethod::PrivateKey) {
    if (auto viaAgent = agentKeyFor(token, cfg, limit)) return std::move(*viaAgent);
    if (token.Cancelled()) return token.ErrOrCancelled();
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
    auto identities = ListAgentIdentities(limited, conn->fd());
    cancel();
    if (token.Cancelled()) return token.ErrOrCancelled();
    if (!identities) {
      return MakeAuthError(authkind::AgentUnavailable, common::Error("the SSH agent did not return identities"));
    }
    if (identities->empty()) {
      return MakeAuthError(authkind::AgentUnavailable, common::Error("the SSH agent has no identities"));
    }
    auth.agent = std::move(*conn);
    auth.offer = std::move(*identities);
    return auth;
  }
  return common::Error("unsupported SSH authentication method " + common::Quote(cfg.AuthMethod));
}

// libssh's text for a goodbye from the server.
constexpr std::string_view kDisconnectPrefix = "Received SSH_MSG_DISCONNECT: ";

// A failure of the handshake as the user may see it: secrets redacted, the
// server's refusal of every method recognised as such, and a goodbye from
// the server given in its own words.
common::Error sanitizeAuthFailure(const std::string& text, const Config& cfg) {
  std::string redacted = text;
  for (const std::string* secret : {&cfg.Password, &cfg.Passphrase}) {
    if (!secret->empty()) redacted = common::ReplaceAll(redacted, *secret, "[redacted]");
  }
  if (redacted.find("unable to authenticate") != std::string::npos ||
      redacted.find("no supported methods") != std::string::npos) {
    return MakeAuthError(authkind::AuthFailed);
  }
  if (redacted.starts_with(kDisconnectPrefix)) {
    // "<reason code>:<description>"; the description is what sshd logged.
    std::string said = redacted.substr(kDisconnectPrefix.size());
    if (auto colon = said.find(':'); colon != std::string::npos) said = said.substr(colon + 1);
    return common::Error("SSH handshake failed: the server closed the connection: " + said);
  }
  return common::Error("SSH handshake failed: " + redacted);
}

// The failure of a session libssh has given up on, or that the token or
// the time limit ended (the agent relay gives up then, and libssh reports
// its agent's silence in its own words).
common::Error sessionFailure(Handshake& hs, ssh_session s, const Config& cfg) {
  if (hs.Cancelled()) return hs.CancelledError();
  if (hs.Expired()) return common::Error("SSH handshake failed: i/o timeout");
  const char* text = ssh_get_error(s);
  return sanitizeAuthFailure(text && *text ? text : "connection lost", cfg);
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

// The agent key a listing carried, as libssh takes a public key; none for a
// type libssh does not know.
KeyPtr publicKeyOf(const AgentIdentity& id) {
  if (id.blob.size() < 4) return nullptr;
  std::size_t n = (std::size_t(id.blob[0]) << 24) | (std::size_t(id.blob[1]) << 16) |
                  (std::size_t(id.blob[2]) << 8) | std::size_t(id.blob[3]);
  if (n > id.blob.size() - 4) return nullptr;
  std::string type(reinterpret_cast<const char*>(id.blob.data() + 4), n);
  enum ssh_keytypes_e kind = ssh_key_type_from_name(type.c_str());
  if (kind == SSH_KEYTYPE_UNKNOWN) return nullptr;
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_base64(Base64Encode(id.blob).c_str(), kind, &raw) != SSH_OK) return nullptr;
  return KeyPtr(raw);
}

// Public-key login with the agent's keys. Each key is first offered
// without a signature, counted, so a server that closes the login after too
// many refusals can be named as the reason; the key the server would take
// is then signed for by the agent through a relay that lists that key
// alone. (libssh's own agent login would offer every key the agent lists,
// and each listing after the first leaks the one before it.)
common::Status agentLogin(Handshake& hs, ssh_session s, Auth& auth, const Config& cfg) {
  auto relay = AgentRelay::Start(hs.Limited(), auth.agent.fd());
  if (!relay) return MakeAuthError(authkind::AgentUnavailable, std::move(relay).error());
  platform::UniqueFd libraryEnd = (*relay)->TakeLibraryEnd();
  if (ssh_set_agent_socket(s, ToLibsshSocket(libraryEnd.fd())) != SSH_OK) {
    return MakeAuthError(authkind::AgentUnavailable, common::Error("the SSH agent did not return identities"));
  }
  (void)libraryEnd.Release();  // libssh closes it with the session
  std::size_t tried = 0;
  for (const AgentIdentity& id : auth.offer) {
    KeyPtr key = publicKeyOf(id);
    if (!key) continue;
    ++tried;
    auto rc = hs.Drive([&] { return ssh_userauth_try_publickey(s, nullptr, key.get()); }, SSH_AUTH_AGAIN);
    if (!rc) return std::move(rc).error();
    if (*rc == SSH_AUTH_SUCCESS) {
      (*relay)->Offer(id);
      rc = hs.Drive([s] { return ssh_userauth_agent(s, nullptr); }, SSH_AUTH_AGAIN);
      if (!rc) return std::move(rc).error();
      if (*rc == SSH_AUTH_SUCCESS) return common::Ok();
      if (hs.Cancelled() || hs.Expired()) return sessionFailure(hs, s, cfg);
    }
    if (*rc == SSH_AUTH_DENIED) continue;
    if (*rc == SSH_AUTH_PARTIAL) return MakeAuthError(authkind::AuthFailed);
    common::Error failure = sessionFailure(hs, s, cfg);
    if (hs.Ended() && !auth.namedKey) return MakeAgentKeysRefusedError(tried, std::move(failure));
    return failure;
  }
  return MakeAuthError(authkind::AuthFailed);
}

// The byte stream a session runs on: a TCP connection to the server, or a
// channel of the jump host's connection, which then goes with the session.
struct Link {
  platform::UniqueFd socket;
  std::shared_ptr<Client> via;
};

// Connects within limit; with a jump host, limit is what is left of the
// token's time once the jump host is in.
common::Result<Link> connect(const common::Token& token, const Config& cfg, long long port, Clock::duration& limit) {
  const std::string address = common::JoinHostPort(cfg.Host, port);
  if (!cfg.Jump) {
    auto conn = platform::ConnectTCP(token, cfg.Host, static_cast<int>(port), limit);
    if (!conn) return common::Wrap(std::move(conn).error(), "connect to SSH server " + address);
    return Link{std::move(*conn), nullptr};
  }
  auto via = Dial(token, *cfg.Jump);
  if (!via) {
    if (common::IsCancellation(via.error())) return std::move(via).error();
    return MakeJumpHostError(*cfg.Jump, std::move(via).error());
  }
  if (auto d = token.Deadline()) limit = std::min(limit, *d - Clock::now());
  if (limit <= Clock::duration::zero()) return common::DeadlineExceeded();
  auto [limited, cancel] = common::WithTimeout(token, limit);
  auto stream = (*via)->DialTCP(limited, cfg.Host, port);
  cancel();
  if (!stream) {
    if (token.Cancelled()) return token.ErrOrCancelled();
    return common::Wrap(std::move(stream).error(),
                        "connect to SSH server " + address + " through jump host " + common::Quote(cfg.Jump->Label));
  }
  return Link{stream->TakeFd(), std::move(*via)};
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
  auto link = connect(token, cfg, port, limit);
  if (!link) return std::move(link).error();
  platform::UniqueFd& conn = link->socket;
  const Clock::time_point until = Clock::now() + limit;
  std::string remote = link->via ? std::string() : platform::PeerAddress(conn.fd());

  SessionPtr session(ssh_new());
  if (!session) return common::Error("SSH handshake failed: cannot create a session");
  ssh_session s = session.get();
  socket_t fd = ToLibsshSocket(conn.fd());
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

  // Made before libssh owns the socket; the token shuts it down from here.
  Handshake hs(s, conn.fd(), token, until);
  if (auto ready = hs.Ready(); !ready) return std::move(ready).error();
  conn.Release();  // the session owns the socket from its first connect call
  // Said on every failure path below: goodbye, and the socket closed.
  struct Goodbye {
    ssh_session s;
    bool armed = true;
    ~Goodbye() {
      if (armed) DisconnectSession(s);
    }
  } goodbye{s};

  auto rc = hs.Drive([s] { return ssh_connect(s); }, SSH_AGAIN);
  if (!rc) return std::move(rc).error();
  if (*rc != SSH_OK) return sessionFailure(hs, s, cfg);

  auto key = presentedKey(s);
  if (!key) return sanitizeAuthFailure(key.error().Message(), cfg);
  if (auto ok = cfg.HostKeyCheck(address, remote, *key); !ok) return std::move(ok).error();
  if (hs.Cancelled()) return hs.CancelledError();

  if (auth->agent) {
    if (auto st = agentLogin(hs, s, *auth, cfg); !st) return std::move(st).error();
  } else {
    auto attempt = [&]() -> int {
      if (auth->method == authmethod::Password) return ssh_userauth_password(s, nullptr, cfg.Password.c_str());
      return ssh_userauth_publickey(s, nullptr, auth->key.get());
    };
    rc = hs.Drive(attempt, SSH_AUTH_AGAIN);
    if (!rc) return std::move(rc).error();
    if (*rc == SSH_AUTH_DENIED || *rc == SSH_AUTH_PARTIAL) return MakeAuthError(authkind::AuthFailed);
    if (*rc != SSH_AUTH_SUCCESS) return sessionFailure(hs, s, cfg);
  }
  goodbye.armed = false;

  auto loop = std::make_shared<Loop>(std::move(session), std::move(auth->agent));
  if (auto st = loop->Start(); !st) return std::move(st).error();
  return std::shared_ptr<Client>(new Client(std::move(loop), std::move(link->via)));
}

}  // namespace sshclient
