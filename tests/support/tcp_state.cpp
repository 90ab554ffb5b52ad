#include "support/tcp_state.h"

#include <sstream>
#include <string>

namespace support {
namespace {

int portOf(const std::string& addr) { return std::stoi(addr.substr(addr.find(':') + 1), nullptr, 16); }

}  // namespace

std::optional<size_t> UnackedBytes(int localPort, int remotePort) {
  // The fifth column of /proc/net/tcp is "tx_queue:rx_queue" in hex.
  std::optional<std::string> table = ProcNetTcp();
  if (!table) return std::nullopt;
  std::istringstream in(*table);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    f >> slot >> local >> remote >> state >> queues;
    if (portOf(local) != localPort || portOf(remote) != remotePort) continue;
    return std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return std::nullopt;
}

std::optional<size_t> EstablishedTo(int port) {
  // State 01 is TCP_ESTABLISHED.
  std::optional<std::string> table = ProcNetTcp();
  if (!table) return std::nullopt;
  std::istringstream in(*table);
  std::string line;
  std::getline(in, line);  // the header
  size_t n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    if (state == "01" && portOf(remote) == port) ++n;
  }
  return n;
}

}  // namespace support
