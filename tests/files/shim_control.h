// The sftp shim (tests/support/sftp_shim.py) in front of OpenSSH's
// sftp-server, and a control folder for its flag and count files. sshd runs
// the shim as the login user, so the folder is open to every user.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "transfer_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace filestest {

class ShimControl {
 public:
  ShimControl() : dir_(std::make_unique<support::TempDir>()) {
    support::SetMode(dir_->path(), 0777);
  }

  // The subsystem command: the shim with args, then sftp-server.
  static std::string Command(const std::string& args) { return Shim(args); }

  std::filesystem::path Flag(const std::string& name) const { return dir_->path() / name; }
  void Raise(const std::string& name) const { std::ofstream(Flag(name)) << "on"; }
  void Lower(const std::string& name) const { std::filesystem::remove(Flag(name)); }

  // How many requests of a type (its name, e.g. "OPEN") the count file holds.
  int Count(const std::string& file, const std::string& type) const { return CountOf(Flag(file), type); }

 private:
  std::unique_ptr<support::TempDir> dir_;
};

}  // namespace filestest
