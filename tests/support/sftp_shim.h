// The sftp shim (sftp_shim.py) in front of OpenSSH's sftp-server, as the
// "sftp" subsystem command of a test sshd, and what its --count file says.
// Tests use it to hold replies back or stop the server reading while a flag
// file exists, and to count the requests that reached the server.
#pragma once

#include <filesystem>
#include <string>

namespace support {

// The subsystem command: the shim with options, then OpenSSH's sftp-server.
std::string SftpShim(const std::string& options);

// How many requests of a type (its name, e.g. "OPEN") the shim's count file
// holds so far; 0 when it does not exist yet.
int CountRequests(const std::filesystem::path& countFile, const std::string& type);

}  // namespace support
