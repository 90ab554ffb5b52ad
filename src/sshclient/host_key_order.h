// Which host-key algorithms a dial offers the server, and in what order. The
// server answers with a key of the first offered algorithm it has, so the
// order decides which of a server's several host keys the host-key check
// gets to see.
#pragma once

#include <string>
#include <vector>

namespace sshclient {

// The SSH library's default host-key algorithms, with those that carry a key
// of one of knownKeyTypes (known_hosts key type names such as "ssh-rsa")
// moved to the front, the defaults' own order kept within both groups.
// Names outside the defaults are left out, as the library itself does with
// the keys it finds in known_hosts files.
std::string HostKeyAlgorithms(const std::vector<std::string>& knownKeyTypes);

}  // namespace sshclient
