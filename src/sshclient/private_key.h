// Loading the private key for "privatekey" authentication, with the failure
// kinds the connect flow turns into prompts: a missing passphrase apart from
// a key that cannot be used.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "sshclient/libssh_handles.h"

namespace sshclient {

// Key files above this size are refused before reading: no private key is
// anywhere near it.
inline constexpr long long kMaxPrivateKeyBytes = 1024 * 1024;

common::Result<KeyPtr> SignerFromFile(const std::string& path, const std::string& passphrase);

// True when the key text is an encrypted OpenSSH, PEM or PKCS#8 key.
bool LooksEncrypted(std::string_view keyText);

}  // namespace sshclient
