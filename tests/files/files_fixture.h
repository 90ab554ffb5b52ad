// The file manager's tests run against real peers: an OpenSSH sshd on
// loopback whose "sftp" subsystem is OpenSSH's sftp-server (or the scripted
// fake server of the SFTP client's tests), checked on disk through the
// server's own file system.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "files/manager.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace filestest {

inline constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

// The fake server's subsystem command for one scenario.
std::string FakeServer(const std::string& scenario);

class RecordingLog final : public common::Logger {
 public:
  void Log(std::string_view message) override {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(message);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu);
    return lines;
  }
  // Whether a line holds part.
  bool Has(std::string_view part) {
    std::lock_guard<std::mutex> g(mu);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  size_t Count(std::string_view line) {
    std::lock_guard<std::mutex> g(mu);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

 private:
  std::mutex mu;
  std::vector<std::string> lines;
};

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts sshd with the given subsystem command.
  void StartServer(const std::string& subsystem = kSftpServer);
  // An SSH configuration that logs in to the server with the test key.
  sshclient::Config Config() const;
  // Connect for profile id; fails the test on error.
  std::string MustConnect(const std::string& id = "p1");
  // A folder the login user owns. The server knows it by Remote(Share()).
  const std::filesystem::path& Share();
  // The name sshd's sessions know a test's path by: the same on Linux, the
  // Linux name behind Wine's Z: drive on Windows, where sshd runs on the
  // Linux side.
  static std::string Remote(const std::filesystem::path& p) { return support::PeerPath(p); }
  // A local path as the program writes it once cleaned ("Z:/tmp/x" for a
  // Windows "Z:\tmp\x"; unchanged on Linux).
  static std::string LocalText(const std::filesystem::path& p);
  // Makes a file or folder in the share owned by the login user.
  void MakeShared(const std::string& rel, const std::string* data);
  void WriteShared(const std::string& rel, const std::string& data) { MakeShared(rel, &data); }
  void MkdirShared(const std::string& rel) { MakeShared(rel, nullptr); }

  std::unique_ptr<support::Sshd> sshd;
  support::TempDir keys;
  std::filesystem::path key;
  std::shared_ptr<files::Manager> manager;
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  // How many SSH connections the manager has dialled.
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);

 private:
  std::unique_ptr<support::TempDir> share_;
};

}  // namespace filestest
