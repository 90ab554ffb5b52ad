#include "sshclient/errors.h"

#include "common/text.h"

namespace sshclient {

common::Error MakeAuthError(const std::string& kind, std::optional<common::Error> cause) {
  std::string text;
  if (kind == authkind::PasswordRequired) {
    text = "SSH password is required";
  } else if (kind == authkind::PassphraseRequired) {
    text = "SSH private key passphrase is required";
  } else if (kind == authkind::KeyInvalid) {
    text = cause ? cause->Message() : "SSH private key could not be used";
  } else if (kind == authkind::AgentUnavailable) {
    text = cause ? "SSH agent is unavailable: " + cause->Message() : "SSH agent is unavailable";
  } else if (kind == authkind::AuthFailed) {
    text = "SSH authentication failed";
  } else {
    text = cause ? cause->Message() : "SSH authentication failed";
  }
  return common::Error::TypedWithCause(AuthError{kind}, std::move(text), std::move(cause));
}

common::Error MakeAgentKeysRefusedError(std::size_t tried, common::Error serverSaid) {
  std::string text = "The server closed the login after " + std::to_string(tried) +
                     " keys from the agent were refused. Name the key to use in the connection's private key field.";
  return common::Error::TypedWithCause(AuthError{authkind::AuthFailed}, std::move(text), std::move(serverSaid));
}

std::string HostKeyError::Text() const {
  if (kind == hostkind::Changed) {
    std::string text = "SSH host key for " + address +
                       " has changed. The connection was refused and the stored key was not replaced. Presented " +
                       fingerprint + ". Expected " + expectedFingerprint + ".";
    if (!expectedFile.empty()) text += " Stored key file: " + expectedFile + ".";
    return text;
  }
  if (kind == hostkind::Revoked) return "SSH host key for " + address + " is revoked. The connection was refused.";
  if (kind == hostkind::Unknown) {
    return "SSH host " + address + " is not trusted yet. " + keyType + " fingerprint " + fingerprint + ".";
  }
  return "SSH host key verification failed";
}

common::Error MakeHostKeyError(HostKeyError record) {
  std::string text = record.Text();
  return common::Error::Typed(std::move(record), std::move(text));
}

common::Error MakeJumpHostError(const Config& jump, common::Error cause) {
  // Only the hop that failed is named: a failure further up the chain
  // already carries its own.
  if (cause.Is<JumpHostError>()) return cause;
  std::string text = "jump host " + common::Quote(jump.Label) + ": " + cause.Message();
  return common::Error::TypedWithCause(JumpHostError{jump.Label, jump.Tag}, std::move(text), std::move(cause));
}

}  // namespace sshclient
