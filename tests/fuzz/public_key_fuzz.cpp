// libFuzzer target for public key texts: a ".pub" file found beside a private
// key, or a key the user pastes. The input is the text, normalised directly
// and read through Inspect from a file. A key that is accepted must come out
// as one clean line that normalises to itself, and the setup command built
// from it must hold that line and nothing more from the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sshclient/public_key.h"
#include "sshkeys/public_key_info.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto key = sshkeys::NormalizePublicKey(text);
  if (key) {
    fuzz::Require(!key->Line.empty() && key->Line.find_first_of("\r\n") == std::string::npos);
    fuzz::Require(key->Fingerprint.rfind("SHA256:", 0) == 0);
    auto again = sshkeys::NormalizePublicKey(key->Line);
    fuzz::Require(again && again->Line == key->Line && again->Fingerprint == key->Fingerprint);
    auto command = sshkeys::SetupCommand(text);
    fuzz::Require(command && command->ends_with("\n" + key->Line + "\nEOF\n"));
    fuzz::Require(std::count(command->begin(), command->end(), '\n') == 7);
    auto oneLine = sshkeys::OneLinePublicKey(text);
    fuzz::Require(oneLine && *oneLine == key->Line);
  } else {
    fuzz::Require(!sshkeys::SetupCommand(text) && !sshkeys::OneLinePublicKey(text));
  }

  std::string pub = fuzz::WriteScratch("id_key.pub", data, size);
  auto info = sshkeys::Inspect(pub.substr(0, pub.size() - 4));
  fuzz::Require(static_cast<bool>(info));
  if (size <= static_cast<std::size_t>(sshkeys::kMaxPublicKeyFileBytes)) {
    fuzz::Require(info->Found == static_cast<bool>(key));
    if (key) fuzz::Require(info->PublicKey == key->Line && info->Fingerprint == key->Fingerprint);
  } else {
    fuzz::Require(!info->Found);
  }

  // The base64 coder under every key: decoding and encoding again gives the
  // text back without its padding differences, and bytes survive the trip.
  std::string b64(text);
  if (auto bytes = sshclient::Base64Decode(b64)) {
    auto back = sshclient::Base64Decode(sshclient::Base64Encode(*bytes));
    fuzz::Require(back && *back == *bytes);
  }
  std::vector<std::uint8_t> raw(data, data + size);
  auto decoded = sshclient::Base64Decode(sshclient::Base64Encode(raw));
  fuzz::Require(decoded && *decoded == raw);
  return 0;
}
