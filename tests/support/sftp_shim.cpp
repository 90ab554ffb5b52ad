#include "support/sftp_shim.h"

#include <fstream>

#include "support/process.h"

namespace support {

std::string SftpShim(const std::string& options) {
  return "/usr/bin/python3 " + PeerPath(ZEVRIN_SFTP_SHIM_SCRIPT) + " " + options +
         " -- /usr/lib/openssh/sftp-server";
}

int CountRequests(const std::filesystem::path& countFile, const std::string& type) {
  std::ifstream in(countFile);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line == type ? 1 : 0;
  return n;
}

}  // namespace support
