// Unix-domain stream sockets standing in for peers the program reaches
// through a socket file: a session bus that never answers, an SSH agent that
// never accepts.
#pragma once

#include <filesystem>
#include <optional>

#include "support/net.h"

namespace support {

// A socket bound at path; when backlog is given it also listens, so that
// connects queue up without ever being accepted. Invalid, with a test
// failure, when the socket cannot be made, bound or put to listen.
Fd BindUnix(const std::filesystem::path& path, std::optional<int> backlog = std::nullopt);

// A nonblocking connection to the socket at path; invalid when refused.
Fd ConnectUnix(const std::filesystem::path& path);

}  // namespace support
