// Helpers of the transfer tests: a local folder of the test's own, waits for
// a batch to end or for a question to appear (bounded, so a hang fails the
// test instead of holding it), and byte-for-byte checks of copied trees.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "files/transfer/queue.h"
#include "files_fixture.h"

namespace files::transfer {
// A state in a failed expectation reads as the page's word.
inline void PrintTo(State s, std::ostream* os) { *os << StateText(s); }
}  // namespace files::transfer

namespace filestest {

using files::transfer::State;

// The scripted tree server's subsystem command for one scenario.
std::string FakeTree(const std::string& scenario);
// The subsystem command of the sftp shim (tests/support/sftp_shim.py) with
// options, in front of OpenSSH's sftp-server.
std::string Shim(const std::string& options);

class TransferTest : public FilesTest {
 protected:
  // A fresh local folder for the test.
  std::filesystem::path Local(const std::string& name);
  // The transfers of one batch, in queue order.
  std::vector<files::transfer::Transfer> Batch(const std::string& batch);
  // Waits (at most a minute) until every transfer of the batch has ended.
  std::vector<files::transfer::Transfer> WaitEnded(const std::string& batch);
  // Waits (at most a minute) until pred holds for the whole list.
  bool WaitUntil(const std::function<bool(const std::vector<files::transfer::Transfer>&)>& pred);
  // The one transfer of the batch that asks a question now, after waiting
  // for one to appear; fails the test if none does.
  files::transfer::Transfer WaitQuestion(const std::string& batch);
  // A folder for the shim's flag and count files, open to everyone: sshd
  // runs the subsystem as the login user, who must see the flags and write
  // the counts. Usable before the server starts.
  const std::filesystem::path& Control();

  std::vector<std::unique_ptr<support::TempDir>> locals;

 private:
  std::unique_ptr<support::TempDir> control_;
};

// OpenSSH's sftp-server with SETSTAT and FSETSTAT refused, as managed and
// S3-backed servers do.
inline constexpr const char* kRefusingSetstat = "/usr/lib/openssh/sftp-server -P setstat,fsetstat";

// A connected manager on the server given as the test's parameter.
class ServerParamTest : public TransferTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    StartServer(GetParam());
    MustConnect();
  }
  bool refusing() const { return std::string(GetParam()) == kRefusingSetstat; }
};

// Polls (at most limit) until check holds.
bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = std::chrono::minutes(1));

// Whole content of a file.
std::string Slurp(const std::filesystem::path& p);
// Every file below root (relative names) with its content; links and
// folders are listed with a marker instead.
std::vector<std::pair<std::string, std::string>> Tree(const std::filesystem::path& root);
// Every ".zevrin-*.partial" name below root.
std::vector<std::string> Leftovers(const std::filesystem::path& root);
// How many lines of the shim's count file name the request type (0 while
// the file does not exist).
int CountOf(const std::filesystem::path& countFile, const std::string& type);

}  // namespace filestest
