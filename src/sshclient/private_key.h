// Loading the private key for "privatekey" authentication, with the failure
// kinds the connect flow turns into prompts: a missing passphrase apart from
// a key that cannot be used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sshclient/libssh_handles.h"

namespace sshclient {

// Key files above this size are refused before reading: no private key is
// anywhere near it.
inline constexpr long long kMaxPrivateKeyBytes = 1024 * 1024;

common::Result<KeyPtr> SignerFromFile(const std::string& path, const std::string& passphrase);

// The public key blob of a key file, to pick the agent's copy of the key:
// read from the file itself (the public half an OpenSSH key keeps in the
// clear even when encrypted, or that of a PEM or PKCS#8 key that is not),
// else from the ".pub" file beside it. None when neither shows one; nothing
// is ever decrypted, so no passphrase is needed or asked for.
std::optional<std::vector<std::uint8_t>> PublicHalfOfKeyFile(const std::string& path);

// True when the key text is an encrypted OpenSSH, PEM or PKCS#8 key.
bool LooksEncrypted(std::string_view keyText);

}  // namespace sshclient
