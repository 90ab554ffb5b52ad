/*
 * Runs the tunnel side of the core: connecting, disconnecting, host-key decisions and the two ways
 * of using a live tunnel. Connect looks up the profile, lets plan() gather secrets and SSH
 * settings, and hands a tunnel configuration to Tunnels. Whatever stops it after the lookup, a
 * prompt or a dial error, comes back as a ConnectResult, the dial errors by way of failed(). The
 * caller acts on the flags in that result, for instance with ApproveHostKey, and then calls
 * Connect again. plan() calls resolve() and sshConfig() once for each hop.
 */
#include <chrono>

#include "common/text.h"
#include "connectapp/core.h"
#include "sshclient/errors.h"
#include "sshclient/host_address.h"

namespace connectapp {
namespace {

// Reconnecting counts as active, so a second Connect during a retry reports the existing tunnel
// instead of starting another.
bool active(const tunnel::Status& s) {
  return s.State == tunnel::state::Connected || s.State == tunnel::state::Connecting ||
         s.State == tunnel::state::Reconnecting;
}

}  // namespace

common::Result<ConnectResult> Core::Connect(const std::string& id, const SecretInput& input) {
  auto profile = Profiles->Get(id);
  if (!profile) return std::move(profile).error();

  // Looked at before plan(), which saves typed secrets and may ask for one: connecting an active
  // tunnel neither stores nor prompts for anything.
  tunnel::Status current = Tunnels->StatusOf(id);
  if (active(current)) {
    ConnectResult r;
    r.OK = true;
    r.Status = current;
    r.Message = "Already connected.";
    return r;
  }

  auto planned = plan(*profile, input);
  if (auto* ask = std::get_if<ConnectResult>(&planned)) return std::move(*ask);
  // A reference into planned, which must stay alive until failed() has used the hops and secrets.
  const DialPlan& dial = std::get<DialPlan>(planned);

  tunnel::Config cfg;
  cfg.ID = profile->ID;
  cfg.SSH = dial.SSH;
  cfg.RemoteHost = profile->RemoteHost;
  cfg.RemotePort = profile->RemotePort;
  // Loopback, the same host that openBackup and ConnectionDetails hand out for this port.
  cfg.LocalHost = "127.0.0.1";
  cfg.LocalPort = profile->LocalPort;
  cfg.Keepalive = std::chrono::seconds(profile->KeepaliveSec);
  cfg.ProbeTimeout = std::chrono::seconds(5);
  cfg.MaxReconnects = profile->MaxReconnects;
  cfg.ReconnectBase = std::chrono::seconds(1);

  logf("connecting profile %s to %s", id, common::JoinHostPort(profile->SSHHost, profile->SSHPort));
  auto [status, err] = Tunnels->Start(ctx, cfg);
  // The DialPlan overload of failed() is chosen here, so a jump host's failure is reported against
  // that host and not against the profile.
  if (err) return failed(*err, status, *profile, dial);

  // The browser opens only when the far end was found reachable. A launcher failure changes the
  // message alone; the tunnel stays up and the result is still OK.
  if (profile->Type == profiles::kTypeBackup && status.RemoteReachable) {
    if (auto s = openBackup(profile->LocalPort); !s) status.Message = "Connected. The browser could not be opened.";
  }
  logf("connected profile %s listener=%s remote=%t", id, status.LocalAddress, status.RemoteReachable);
  ConnectResult r;
  r.OK = true;
  // Message is copied before status is moved from on the next line; swapping the two would read a
  // moved-from string.
  r.Message = status.Message;
  r.Status = std::move(status);
  return r;
}

// Fills in one hop's own settings; plan() adds Label, Tag and Jump afterwards. hostKeys comes by
// value because plan() passes the same one for every hop, so the moves below empty only this
// call's copy.
sshclient::Config Core::sshConfig(const profiles::Profile& profile, const ResolvedSecrets& secrets,
                                  sshclient::HostKeyStore::DialHostKeys hostKeys) const {
  sshclient::Config c;
  c.Host = profile.SSHHost;
  c.Port = profile.SSHPort;
  c.User = profile.Username;
  c.AuthMethod = profile.AuthMethod;
  c.PrivateKeyPath = profile.PrivateKeyPath;
  c.Passphrase = secrets.passphrase;
  c.Password = secrets.password;
  c.Timeout = std::chrono::seconds(profile.ConnectTimeoutSec);
  c.HostKeyCheck = std::move(hostKeys.check);
  c.KnownKeyTypes = std::move(hostKeys.keyTypes);
  c.AgentDial = AgentDial;
  return c;
}

// A typed secret wins over a saved one, and the store is asked only for the secret the
// authentication method uses. A missing password stops the connect with a prompt, while a missing
// passphrase lets the dial go ahead.
std::variant<Core::ResolvedSecrets, ConnectResult> Core::resolve(const SecretInput& input,
                                                                 const profiles::Profile& profile) {
  ResolvedSecrets s{input.Password, input.Passphrase};
  if (profile.AuthMethod == profiles::kAuthPassword && s.password.empty()) {
    auto saved = Secrets->Get(credentials::PasswordAccount(profile.ID));
    // Any failed lookup ends in the same prompt, whether nothing was saved or the store did not
    // answer.
    if (!saved) {
      ConnectResult r;
      r.NeedsPassword = true;
      r.Message = "SSH password is required";
      return r;
    }
    s.password = std::move(*saved);
  }
  if (profile.AuthMethod == profiles::kAuthPrivateKey && s.passphrase.empty()) {
    // An unencrypted key needs none; an encrypted one makes the dial ask.
    if (auto saved = Secrets->Get(credentials::PassphraseAccount(profile.ID))) s.passphrase = std::move(*saved);
  }
  return s;
}

// The other overloads end here. Host-key errors are tried first, then authentication errors, then
// everything else. A prompt flag is set only where the user can supply what is missing: AuthFailed
// on a password profile sets NeedsPassword, while on a private-key profile it yields just the
// error's text.
ConnectResult Core::failed(const common::Error& err, const tunnel::Status& status, const profiles::Profile& profile,
                           const std::vector<std::string>& secrets) {
  ConnectResult r;
  r.Status = status;
  if (const auto* hk = err.Find<sshclient::HostKeyError>()) {
    // Unknown asks for approval and Changed is flagged separately, so the two are never both set.
    r.NeedsHostApproval = hk->kind == sshclient::hostkind::Unknown;
    r.HostKeyChanged = hk->kind == sshclient::hostkind::Changed;
    r.KeyType = hk->keyType;
    r.Fingerprint = hk->fingerprint;
    r.ExpectedFingerprint = hk->expectedFingerprint;
    r.Message = hk->Text();
    logf("host key %s for profile %s", hk->kind, profile.ID);
    return r;
  }
  if (const auto* auth = err.Find<sshclient::AuthError>()) {
    bool byPassword = profile.AuthMethod == profiles::kAuthPassword;
    // The failure's own text is the text of the error that carries the record,
    // without the contexts that wrap it on the way up.
    std::string own;
    for (const common::Error* e = &err; e != nullptr; e = e->Cause()) {
      if (e->Own<sshclient::AuthError>()) {
        own = e->Message();
        break;
      }
    }
    if (auth->kind == sshclient::authkind::AuthFailed && byPassword) {
      r.NeedsPassword = true;
      r.Message = "SSH authentication failed. Enter the password to try again.";
    } else if (auth->kind == sshclient::authkind::PasswordRequired && byPassword) {
      r.NeedsPassword = true;
      r.Message = own;
    } else if (auth->kind == sshclient::authkind::PassphraseRequired) {
      r.NeedsPassphrase = true;
      r.Message = own;
    } else {
      r.Message = own;
    }
  } else {
    r.Message = err.Message();
  }
  // Fixed sentences pass unchanged; any text that quotes a path or a
  // server's words might hold what the user typed.
  r.Message = common::Redact(r.Message, secrets);
  // The status travels to the UI inside the result, so its texts get the same treatment as the
  // message.
  r.Status.Message = common::Redact(r.Status.Message, secrets);
  r.Status.LastError = common::Redact(r.Status.LastError, secrets);
  // Logged after the redaction, so the log line carries the cleaned text.
  logf("connect failed for profile %s: %s", profile.ID, r.Message);
  return r;
}

common::Status Core::openBackup(long long port) {
  // Both limits are inclusive: 1024 and 65535 pass, 1023 and 65536 are refused.
  if (port < 1024 || port > 65535) return common::Error("local port is invalid");
  // Empty on a core made with New until someone sets it; calling an empty std::function would
  // throw.
  if (!OpenURL) return common::Error("browser launcher is not configured");
  return OpenURL(common::Format("http://127.0.0.1:%d/", port));
}

// No profile lookup here, so an id whose profile is gone still reaches Tunnels.
common::Result<tunnel::Status> Core::Disconnect(const std::string& id) {
  tunnel::Status s = Tunnels->Stop(id);
  logf("disconnected profile %s", id);
  return s;
}

// The approval is filed under host and port, not under the profile id, so profiles with the same
// address share it. Nothing is dialled; the caller connects again.
common::Status Core::ApproveHostKey(const std::string& id, const std::string& fingerprint) {
  auto profile = Profiles->Get(id);
  if (!profile) return std::move(profile).error();
  std::string address = sshclient::HostAddress(profile->SSHHost, static_cast<int>(profile->SSHPort));
  if (auto s = Hosts->Approve(address, fingerprint); !s) return s;
  logf("approved host key for profile %s", id);
  return common::Ok();
}

common::Status Core::ForgetHostKey(const std::string& id) {
  auto profile = Profiles->Get(id);
  if (!profile) return std::move(profile).error();
  // Must be built exactly as in ApproveHostKey, or the saved entry would not be found.
  std::string address = sshclient::HostAddress(profile->SSHHost, static_cast<int>(profile->SSHPort));
  if (auto s = Hosts->Forget(address); !s) return s;
  logf("forgot saved host key for profile %s", id);
  return common::Ok();
}

common::Status Core::OpenBackup(const std::string& id) {
  auto profile = Profiles->Get(id);
  if (!profile) return std::move(profile).error();
  if (profile->Type != profiles::kTypeBackup) {
    return common::Error("Open Backup is available for Zevrin Backup connections");
  }
  tunnel::Status s = Tunnels->StatusOf(id);
  // Needs the SSH link and the local listener, but unlike the automatic opening in Connect it does
  // not ask for RemoteReachable.
  if (!s.SSHConnected || !s.ListenerActive) return common::Error("connect the tunnel before opening Zevrin Backup");
  return openBackup(profile->LocalPort);
}

// Built from the profile alone, so it answers whether or not the tunnel is up. Port and Text both
// come from LocalPort: 15432 gives a second text line of "Port: 15432".
common::Result<connectapp::ConnectionDetails> Core::ConnectionDetails(const std::string& id) {
  auto profile = Profiles->Get(id);
  if (!profile) return std::move(profile).error();
  if (profile->Type != profiles::kTypePostgres) {
    return common::Error("connection details are available for PostgreSQL / PostGIS connections");
  }
  connectapp::ConnectionDetails d;
  d.Host = "127.0.0.1";
  d.Port = profile->LocalPort;
  d.Text = common::Format("Host: 127.0.0.1\nPort: %d\n", profile->LocalPort);
  return d;
}

}  // namespace connectapp
