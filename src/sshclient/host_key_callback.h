// The host-key check run inside every handshake, after key exchange and
// before any authentication. hostPort is "host:port" as dialled; remote is the
// peer's network address; key is what the server presented. Any error refuses
// the connection, and a HostKeyError inside it reaches Dial's caller unchanged.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "sshclient/public_key.h"

namespace sshclient {

using HostKeyCallback =
    std::function<common::Status(const std::string& hostPort, const std::string& remote, const PublicKey& key)>;

// The types of the host keys the check above holds for a server ("host:port"
// as dialled), e.g. {"ssh-rsa"}; empty for a server it knows nothing of. The
// dial asks the server for a key of one of these types first, so that a
// server with several host keys presents one the check can accept.
using HostKeyTypes = std::function<std::vector<std::string>(const std::string& hostPort)>;

}  // namespace sshclient
