// Addresses in the form known_hosts files use: the bare host for port 22,
// "[host]:port" for any other port. This text names a server's host key
// everywhere: the pending approvals, the lines the program writes, the
// messages the user sees.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace sshclient {

struct HostPort {
  std::string host;  // without surrounding square brackets
  std::string port;  // as written, not checked to be a number
};

// Splits "host:port" or "[host]:port". A text without a port, a host with a
// colon outside brackets, or stray brackets are errors.
common::Result<HostPort> SplitHostPort(std::string_view text);

// The known-hosts form of a "host:port" text; a text that does not split
// counts as a host on port 22.
std::string NormalizeAddress(std::string_view hostPort);

// The known-hosts form of host and port; a port of zero or less means 22 and
// surrounding square brackets of the host are dropped first.
std::string HostAddress(std::string_view host, int port);

}  // namespace sshclient
