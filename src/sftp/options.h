// Settings of an SFTP client: how much it keeps in flight and how much any
// one server reply stream may make it hold. The defaults suit the file
// manager; tests lower the bounds to reach them quickly.
#pragma once

#include <cstddef>

namespace sftp {

struct Options {
  // READ or WRITE requests one Reader or Writer keeps in flight, and the
  // bytes they may cover. 64 requests of 32 KiB already cover a 2 MiB SSH
  // window (OpenSSH's); with a server's 255 KiB requests the byte bound
  // holds the memory of one transfer to 8 MiB.
  std::size_t maxRequests = 64;
  std::size_t maxInFlightBytes = 8 * 1024 * 1024;
  // Entries one folder listing may have. A server that never ends a
  // listing is stopped here with an error instead of filling memory.
  std::size_t maxListEntries = 250000;
  // READDIR replies in a row with no entry before a listing is given up.
  std::size_t maxEmptyReads = 16;
};

}  // namespace sftp
