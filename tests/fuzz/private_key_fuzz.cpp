// libFuzzer target for private key files as the connect flow loads them: the
// input is the file, read without a passphrase as for a first attempt. Our
// own code decides whether the key is encrypted and refuses oversized or
// unusable files; libssh (uninstrumented here) parses the rest. Every
// outcome is a usable private key or a typed authentication error whose text
// names no part of the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sshclient/errors.h"
#include "sshclient/private_key.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool encrypted = sshclient::LooksEncrypted(text);

  std::string path = fuzz::WriteScratch("id_key", data, size);
  auto key = sshclient::SignerFromFile(path, "");
  if (key) {
    fuzz::Require(!encrypted && *key != nullptr);
    return 0;
  }
  const auto* auth = key.error().Find<sshclient::AuthError>();
  fuzz::Require(auth != nullptr);
  fuzz::Require(encrypted == (auth->kind == sshclient::authkind::PassphraseRequired));
  fuzz::Require(encrypted || auth->kind == sshclient::authkind::KeyInvalid);
  // The texts are fixed phrases and the path; nothing read from the file.
  fuzz::Require(key.error().Message().size() <= path.size() + 120);
  return 0;
}
