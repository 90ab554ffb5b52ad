// "host:port" of a socket address as either system's socket calls hand it
// over (brackets around an IPv6 literal), for the peer and local addresses
// the seam reports.
#pragma once

#include <string>

struct sockaddr_storage;

namespace platform {

// "" for a family other than IPv4 or IPv6.
std::string AddressText(const sockaddr_storage& ss);

}  // namespace platform
