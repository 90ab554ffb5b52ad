// Winsock wants WSAStartup before the first socket call of a process; the
// fixtures call this first, and it starts Winsock once.
#pragma once

namespace support {

void StartWinsock();

}  // namespace support
