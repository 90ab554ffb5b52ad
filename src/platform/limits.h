// Process limits the program adjusts at start.
#pragma once

namespace platform {

// Raises the soft limit on open descriptors to the hard limit. Every
// forwarded connection holds a socket, and the usual soft limit of 1024
// would end a tunnel's accepting at about a thousand connections.
void RaiseOpenFileLimit();

}  // namespace platform
