// The host-key check run inside every handshake, after key exchange and
// before any authentication. hostPort is "host:port" as dialled; remote is the
// peer's network address; key is what the server presented. Any error refuses
// the connection, and a HostKeyError inside it reaches Dial's caller unchanged.
#pragma once

#include <functional>
#include <string>

#include "common/result.h"
#include "sshclient/public_key.h"

namespace sshclient {

using HostKeyCallback =
    std::function<common::Status(const std::string& hostPort, const std::string& remote, const PublicKey& key)>;

}  // namespace sshclient
