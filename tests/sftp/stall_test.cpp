// A server that stops answering or stops reading must not hold the session:
// with requests waiting and nothing moving for the stall limit, the session
// fails with "the server stopped answering", every call in it ends, and
// WaitFailed tells its owner. OpenSSH's sftp-server runs behind the test
// shim, which holds the replies or stops reading while a flag file exists.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "sftp/client.h"
#include "sftp/sftp_fixture.h"
#include "sftp/status.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sftp_shim.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using sftp::OpenFlags;
namespace fs = std::filesystem;

class SftpStallTest : public sftptest::SftpTest {
 protected:
  void TearDown() override {
    // A flag left behind would keep the shim stuck while sshd stops.
    if (!flag.empty()) fs::remove(flag);
    SftpTest::TearDown();
  }
  // The flag lives where the server's user (zvtest when the tests run as
  // root) can see it.
  fs::path Flag() {
    support::SetMode(flags.path(), 0777);
    return flags.path() / "flag";
  }

  support::TempDir flags;
  fs::path flag;
};

// Either way of going silent ends the call that waits on it, and the session
// with it, within the (lowered) stall limit; the time bound is only a guard
// against the old hang.
TEST_F(SftpStallTest, AServerThatStopsAnsweringOrReadingFailsTheSession) {
  struct {
    const char* option;
    bool upload;  // the call that meets the silence: an upload, else a STAT
  } cases[] = {{"--no-reply-while", false}, {"--no-read-while", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.option);
    flag = Flag();
    StartServer(support::SftpShim(std::string(k.option) + " " + support::PeerPath(flag)));
    sftp::Options o;
    o.stallLimit = 1500ms;
    auto c = Connect(o);
    ASSERT_TRUE(c);
    std::unique_ptr<sftp::Writer> w;
    if (k.upload) {
      auto opened = c->OpenWriter({}, Remote("big"), OpenFlags::Create | OpenFlags::Truncate);
      ASSERT_TRUE(opened) << opened.error().Message();
      w = std::move(*opened);
    }
    support::WriteFile(flag, "");
    auto call = std::async(std::launch::async, [&]() -> common::Status {
      if (!k.upload) {
        auto s = c->Stat({}, Remote());
        return s ? common::Ok() : common::Status(s.error());
      }
      // Far more than the channel and the socket buffers hold.
      const std::string chunk(1 << 20, 'x');
      for (int i = 0; i < 256; ++i) {
        auto s = w->Write({}, std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
        if (!s) return s;
      }
      return w->Close({});
    });
    if (call.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the call still waits on the silent server";
      (void)c->Close();
      call.wait();
      fs::remove(flag);
      continue;
    }
    common::Status s = call.get();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is<sftp::StalledError>()) << s.error().Message();
    EXPECT_NE(s.error().Message().find("the server stopped answering"), std::string::npos) << s.error().Message();
    // The owner learns at once, and every later call fails the same way.
    auto failed = c->WaitFailed({});
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->Is<sftp::StalledError>());
    auto later = c->RealPath({}, ".");
    ASSERT_FALSE(later);
    EXPECT_TRUE(later.error().Is<sftp::StalledError>()) << later.error().Message();
    w.reset();
    fs::remove(flag);
  }
}

// A token that ends while a sender waits for room (the server reads
// nothing) ends that wait at once, before any byte went out, and the
// session stays whole for the requests after it once the server reads
// again.
TEST_F(SftpStallTest, ATokenEndsTheWaitForRoomBeforeAPacketStarts) {
  flag = Flag();
  StartServer(support::SftpShim("--no-read-while " + support::PeerPath(flag)));
  auto c = Connect();
  ASSERT_TRUE(c);
  auto opened = c->OpenWriter({}, Remote("f"), OpenFlags::Create | OpenFlags::Truncate);
  ASSERT_TRUE(opened) << opened.error().Message();
  support::WriteFile(flag, "");
  auto [t, cancel] = common::WithCancel({});
  auto call = std::async(std::launch::async, [&, t = t]() -> common::Status {
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) {
      auto s = (*opened)->Write(t, std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
      if (!s) return s;
    }
    return common::Ok();
  });
  cancel();
  ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
  common::Status s = call.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(common::IsCancellation(s.error()) || s.error().Is<sftp::StalledError>()) << s.error().Message();
  (void)(*opened)->Close(t);
  fs::remove(flag);
  // Usable again, or closed as stalled: never a corrupted stream.
  auto home = c->RealPath({}, ".");
  if (!home) {
    EXPECT_TRUE(home.error().Is<sftp::StalledError>()) << home.error().Message();
  } else {
    auto st = c->Stat({}, Remote());
    EXPECT_TRUE(st) << st.error().Message();
  }
}

}  // namespace
