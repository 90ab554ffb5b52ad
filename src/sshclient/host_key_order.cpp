#include "sshclient/host_key_order.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace sshclient {
namespace {

// libssh 0.10's default host-key algorithms (DEFAULT_HOSTKEYS in its kex.c,
// certificates left out as it does for a client). libssh exports no way to
// read this list, so it is repeated here; a library that lacks one of these
// names drops it when the option is set.
constexpr std::array<std::string_view, 8> kDefaultAlgorithms = {
    "ssh-ed25519",
    "ecdsa-sha2-nistp521",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp256",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
    "rsa-sha2-512",
    "rsa-sha2-256",
};

// The key type an algorithm signs with: an RSA key ("ssh-rsa" in
// known_hosts) is used by the SHA-2 signature algorithms; every other
// algorithm is named after its key type.
std::string_view keyTypeOf(std::string_view algorithm) {
  if (algorithm == "rsa-sha2-512" || algorithm == "rsa-sha2-256") return "ssh-rsa";
  return algorithm;
}

}  // namespace

std::string HostKeyAlgorithms(const std::vector<std::string>& knownKeyTypes) {
  auto known = [&](std::string_view algorithm) {
    return std::find(knownKeyTypes.begin(), knownKeyTypes.end(), keyTypeOf(algorithm)) != knownKeyTypes.end();
  };
  std::string out;
  auto add = [&](std::string_view algorithm) {
    if (!out.empty()) out += ',';
    out += algorithm;
  };
  for (std::string_view a : kDefaultAlgorithms) {
    if (known(a)) add(a);
  }
  for (std::string_view a : kDefaultAlgorithms) {
    if (!known(a)) add(a);
  }
  return out;
}

}  // namespace sshclient
