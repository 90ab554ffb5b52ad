// The SFTP client's tests run against real peers: an OpenSSH sshd on
// loopback whose "sftp" subsystem is OpenSSH's sftp-server (as shipped, or
// with requests refused) or the scripted fake_sftp_server.py, and OpenSSH's
// own `sftp` client to check what our client wrote and read.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "sftp/client.h"
#include "sshclient/client.h"
#include "support/process.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace sftptest {

inline constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

// The subsystem command of the fake server for one scenario.
std::string FakeServer(const std::string& scenario, long long size = 0);

class SftpTest : public ::testing::Test {
 protected:
  // A failed test shows sshd's log, where the server says why it ended.
  void TearDown() override;
  // Starts sshd with the given subsystem command; a test failure if not.
  void StartServer(const std::string& subsystem = kSftpServer);
  // A new SSH connection and an SFTP client on it.
  std::shared_ptr<sftp::Client> Connect(sftp::Options options = {});
  // A fresh SSH connection (kept for the test's life).
  std::shared_ptr<sshclient::Client> Dial();
  // A folder the login user owns, for files the server makes.
  const std::filesystem::path& Share();
  // The server's name for Share() or a name in it, for the requests of the
  // SFTP client (on Windows, its Linux path).
  std::string Remote(const std::string& name = "");
  // Writes a file in the share owned by the login user, as if made there.
  void WriteShared(const std::string& name, const std::string& data);
  // OpenSSH's sftp running a batch of commands against the same server.
  support::CommandResult OpenSshSftp(const std::string& batch);

  std::unique_ptr<support::Sshd> sshd;
  support::TempDir keys;
  std::filesystem::path key;
  std::vector<std::shared_ptr<sshclient::Client>> ssh;

 private:
  std::unique_ptr<support::TempDir> share_;
};

// The SFTP status code an error carries, or 0xffffffff when it has none.
std::uint32_t CodeOf(const common::Error& e);
// The bytes of s, for writes.
std::span<const std::uint8_t> Bytes(const std::string& s);

// Bytes with a pattern that shows shifted, repeated or dropped ranges.
std::string Pattern(std::size_t size, unsigned seed = 1);
// The fake server's file content: byte i is i % 251.
std::string FakeData(std::size_t size);

}  // namespace sftptest
