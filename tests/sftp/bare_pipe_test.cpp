// One sftp client used by many threads at once against sftp-server on a
// bare socket pair. The server is a child of the test process holding one
// end of the pair, which a Windows test under Wine cannot hand to a Linux
// program, so this file is built on Linux only.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <span>
#include <string>
#include <vector>

#include "platform/net.h"
#include "sftp/client.h"
#include "sftp/sftp_fixture.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using sftp::OpenFlags;

// A transport that fails the test when two packets are handed to it at
// once or a packet's length word does not match its size.
class CheckingTransport : public sftp::Transport {
 public:
  explicit CheckingTransport(std::unique_ptr<sftp::Transport> inner) : inner_(std::move(inner)) {}
  common::Status Send(const common::Token& token, std::span<const std::uint8_t> p) override {
    if (busy_.fetch_add(1) != 0) overlaps.fetch_add(1);
    std::uint32_t len = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    if (len + 4 != p.size() || len > sftp::kMaxPacket) badPackets.fetch_add(1);
    common::Status s = inner_->Send(token, p);
    busy_.fetch_sub(1);
    return s;
  }
  common::Result<std::vector<std::uint8_t>> Receive() override { return inner_->Receive(); }
  void Shutdown() override { inner_->Shutdown(); }
  std::uint64_t Moved() const override { return inner_->Moved(); }

  static inline std::atomic<int> overlaps{0}, badPackets{0};

 private:
  std::unique_ptr<sftp::Transport> inner_;
  std::atomic<int> busy_{0};
};

// Many writers and folder calls on one session, against sftp-server on a
// bare socket pair (no SSH in between, so nothing but our client orders the
// bytes): packets never overlap and the server never sees a bad message.
TEST(SftpBarePipeTest, ConcurrentSendersNeverInterleavePackets) {
  auto pair = platform::StreamPair();
  ASSERT_TRUE(pair);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pair->second.fd(), 0);
  posix_spawn_file_actions_adddup2(&fa, pair->second.fd(), 1);
  pid_t pid = -1;
  const char* argv[] = {sftptest::kSftpServer, nullptr};
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(rc, 0);
  (void)pair->second.Close();
  CheckingTransport::overlaps = 0;
  CheckingTransport::badPackets = 0;
  auto transport = std::make_unique<CheckingTransport>(sftp::NewStreamTransport(sshclient::Stream(std::move(pair->first))));
  auto [t, cancel] = common::WithTimeout({}, 120s);
  auto c = sftp::Client::Start(t, std::move(transport));
  ASSERT_TRUE(c) << c.error().Message();
  support::TempDir dir;
  const std::string chunk = sftptest::Pattern(256 * 1024);
  auto writer = [&](int n) -> std::string {
    auto w = (*c)->OpenWriter(t, (dir / ("f" + std::to_string(n))).string(), OpenFlags::Create);
    if (!w) return w.error().Message();
    for (int i = 0; i < 24; ++i) {
      if (auto s = (*w)->Write(t, sftptest::Bytes(chunk)); !s) return s.error().Message();
    }
    auto s = (*w)->Close(t);
    return s ? "" : s.error().Message();
  };
  auto folders = [&]() -> std::string {
    for (int i = 0; i < 40; ++i) {
      std::string d = (dir / ("d" + std::to_string(i))).string();
      if (auto s = (*c)->Mkdir(t, d); !s) return s.error().Message();
      if (auto s = (*c)->Rmdir(t, d); !s) return s.error().Message();
    }
    return "";
  };
  std::vector<std::future<std::string>> jobs;
  for (int n = 0; n < 3; ++n) jobs.push_back(std::async(std::launch::async, writer, n));
  jobs.push_back(std::async(std::launch::async, folders));
  for (auto& j : jobs) EXPECT_EQ(j.get(), "");
  EXPECT_EQ(CheckingTransport::overlaps.load(), 0);
  EXPECT_EQ(CheckingTransport::badPackets.load(), 0);
  EXPECT_TRUE((*c)->Close());
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace
