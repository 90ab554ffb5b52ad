#include "support/sshd.h"

namespace support {

std::vector<std::string> Sshd::ClientArgs(const std::vector<std::string>& options, int viaPort) const {
  std::vector<std::string> argv{"ssh", "-F", "/dev/null"};
  argv.insert(argv.end(), options.begin(), options.end());
  for (const char* o : {"StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null", "GlobalKnownHostsFile=/dev/null",
                        "BatchMode=yes", "IdentitiesOnly=yes", "IdentityAgent=none", "ConnectTimeout=10",
                        "LogLevel=ERROR"}) {
    argv.push_back("-o");
    argv.push_back(o);
  }
  argv.insert(argv.end(), {"-p", std::to_string(viaPort != 0 ? viaPort : port_), "-l", user_});
  return argv;
}

}  // namespace support
