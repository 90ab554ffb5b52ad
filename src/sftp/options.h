// Settings of an SFTP client: how much it keeps in flight and how much any
// one server reply stream may make it hold. The defaults suit the file
// manager; tests lower the bounds to reach them quickly.
#pragma once

#include <chrono>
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
  // Bytes of READDIR replies (names, long names and attributes) one listing
  // may take: 64 MiB is about 250,000 entries of generous length, so an
  // honest folder fits, while a server sending huge names cannot make a
  // listing hold gigabytes before the entry count stops it.
  std::size_t maxListBytes = 64 * 1024 * 1024;
  // The longest name a listing keeps, in bytes. Linux allows 255 bytes per
  // name and no file system we know of allows 4 KiB; a longer one cannot
  // name a real file, so it is left out (and counted) rather than carried.
  std::size_t maxNameLength = 4096;
  // How long the session may go with requests sent and nothing moving
  // either way before it is given up as stalled ("the server stopped
  // answering"). Progress, not a deadline per request: a deep read-ahead on
  // a slow link is not a stall while its replies keep arriving.
  std::chrono::milliseconds stallLimit{30000};
};

}  // namespace sftp
