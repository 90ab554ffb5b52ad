// Requests sent now and answered later (Pending) against OpenSSH's
// sftp-server behind the test shim, which keeps the server's replies back
// while a flag file exists and counts the requests that reach the server:
// a test sees requests arrive before any answer has come, answers taken in
// any order, a handle nobody took closed, and every way a wait can end.
#include "sftp/pending.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "sftp/client.h"
#include "sftp/sftp_fixture.h"
#include "sftp/status.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sftp_shim.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using sftp::OpenFlags;
using sftptest::CodeOf;
namespace fs = std::filesystem;
namespace fx = sftp::fx;

class SftpPendingTest : public sftptest::SftpTest {
 protected:
  void SetUp() override {
    // sshd runs the shim as the login user, who must see the flag and
    // write the count.
    support::SetMode(control.path(), 0777);
    StartServer(support::SftpShim("--no-reply-while " + support::PeerPath(heldFlag()) + " --count " +
                                  support::PeerPath(countFile())));
  }
  void TearDown() override {
    // A flag left behind would keep the shim holding replies while sshd
    // stops.
    Release();
    SftpTest::TearDown();
  }
  fs::path heldFlag() const { return control.path() / "held"; }
  fs::path countFile() const { return control.path() / "count"; }
  // The server's replies wait in the shim from now until Release.
  void Hold() { support::WriteFile(heldFlag(), ""); }
  void Release() { fs::remove(heldFlag()); }
  int Count(const std::string& type) const { return support::CountRequests(countFile(), type); }
  // The error text begins with the request's context.
  static void ExpectContext(const common::Error& e, const std::string& context) {
    EXPECT_EQ(e.Message().rfind(context + ": ", 0), 0u) << e.Message();
  }

  support::TempDir control;
};

TEST_F(SftpPendingTest, RequestsGoOutTogetherAndAreTakenInAnyOrder) {
  WriteShared("old", "four");
  auto c = Connect();
  ASSERT_TRUE(c);
  auto [t, cancel] = common::WithTimeout({}, 60s);

  Hold();
  auto open = c->SendOpen(t, Remote("new"), OpenFlags::Write | OpenFlags::Create | OpenFlags::Exclusive);
  auto old = c->SendLStat(t, Remote("old"));
  auto missing = c->SendLStat(t, Remote("missing"));
  auto made = c->SendMkdir(t, Remote("dir"));
  auto home = c->SendRealPath(t, ".");
  // Every request reached the server while no answer could come back.
  ASSERT_TRUE(support::Eventually(
      [&] { return Count("OPEN") == 1 && Count("LSTAT") == 2 && Count("MKDIR") == 1 && Count("REALPATH") == 1; }));
  EXPECT_FALSE(open.Ready());
  EXPECT_FALSE(home.Ready());
  Release();

  // Taken last first: each gets its own answer, typed.
  auto h = home.Wait(t);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->front(), '/');
  auto m = made.Wait(t);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE(fs::is_directory(Share() / "dir"));
  auto gone = missing.Wait(t);
  ASSERT_FALSE(gone);
  EXPECT_EQ(CodeOf(gone.error()), fx::NoSuchFile);
  ExpectContext(gone.error(), "lstat \"" + Remote("missing") + "\"");
  auto o = old.Wait(t);
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->size, 4u);
  auto f = open.Wait(t);
  ASSERT_TRUE(f) << f.error().Message();
  sftp::Writer w(std::move(*f));
  ASSERT_TRUE(w.Write(t, sftptest::Bytes("data")));
  ASSERT_TRUE(w.Close(t));
  EXPECT_EQ(support::ReadFile(Share() / "new"), "data");

  // An answer is taken once.
  auto again = old.Wait(t);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "SFTP answer already taken");
}

// The tail of an upload: FSETSTAT, fsync and CLOSE go out right behind the
// WRITEs, before any of their answers, and each keeps its own answer (the
// close seals the file rather than failing what it follows).
TEST_F(SftpPendingTest, AFilesLastRequestsAndItsCloseTravelTogether) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto [t, cancel] = common::WithTimeout({}, 60s);
  auto f = c->OpenFile(t, Remote("f"), OpenFlags::Write | OpenFlags::Create | OpenFlags::Truncate);
  ASSERT_TRUE(f) << f.error().Message();
  sftp::Writer w(std::move(*f));
  const std::string data = sftptest::Pattern(600 * 1024);

  Hold();
  ASSERT_TRUE(w.Write(t, sftptest::Bytes(data)));
  sftp::Attrs mode;
  mode.permissions = 0640;
  auto setstat = w.file().SendSetStat(t, mode);
  auto fsync = w.file().SendFsync(t);
  auto closing = std::async(std::launch::async, [&] { return w.Close(t); });
  ASSERT_TRUE(support::Eventually([&] { return Count("CLOSE") == 1; }));
  EXPECT_EQ(Count("WRITE"), 3);
  EXPECT_EQ(Count("FSETSTAT"), 1);
  EXPECT_FALSE(setstat.Ready());
  EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout);
  Release();

  ASSERT_EQ(closing.wait_for(30s), std::future_status::ready);
  auto closed = closing.get();
  EXPECT_TRUE(closed) << closed.error().Message();
  auto s = setstat.Wait(t);
  EXPECT_TRUE(s) << s.error().Message();
  auto synced = fsync.Wait(t);
  EXPECT_TRUE(synced) << synced.error().Message();
  EXPECT_TRUE(support::ReadFile(Share() / "f") == data);
  auto st = c->Stat(t, Remote("f"));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st->permissions & 0777, 0640u);
  // A file closed that way takes no more requests.
  auto late = w.file().SendStat(t).Wait(t);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "stat \"" + Remote("f") + "\": file is closed");
}

// However an OPEN's answer goes untaken, the handle in it is closed: the
// CLOSE goes out ahead of the session's next request, once, and the session
// stays whole.
TEST_F(SftpPendingTest, AnOpenNobodyTakesHasItsHandleClosed) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto [t, cancel] = common::WithTimeout({}, 60s);
  enum class Left { BeforeTheAnswer, AfterTheAnswer, ByAToken };
  for (Left left : {Left::BeforeTheAnswer, Left::AfterTheAnswer, Left::ByAToken}) {
    SCOPED_TRACE(static_cast<int>(left));
    const int opens = Count("OPEN"), closes = Count("CLOSE");
    const std::string path = Remote("f" + std::to_string(static_cast<int>(left)));
    const auto flags = OpenFlags::Write | OpenFlags::Create;
    switch (left) {
      case Left::BeforeTheAnswer: {
        Hold();
        auto open = c->SendOpen(t, path, flags);
        ASSERT_TRUE(support::Eventually([&] { return Count("OPEN") == opens + 1; }));
        break;
      }
      case Left::AfterTheAnswer: {
        auto open = c->SendOpen(t, path, flags);
        ASSERT_TRUE(support::Eventually([&] { return open.Ready(); }));
        break;
      }
      case Left::ByAToken: {
        Hold();
        auto open = c->SendOpen(t, path, flags);
        auto [brief, stop] = common::WithTimeout(t, 200ms);
        auto r = open.Wait(brief);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is<common::DeadlineExceededError>()) << r.error().Message();
        ExpectContext(r.error(), "open \"" + path + "\"");
        break;
      }
    }
    Release();
    ASSERT_TRUE(support::Eventually([&] {
      auto st = c->Stat(t, path);
      EXPECT_TRUE(st) << st.error().Message();
      return Count("CLOSE") == closes + 1;
    }));
  }
  EXPECT_EQ(Count("OPEN"), Count("CLOSE"));
}

// A session that ends with requests outstanding fails each of their waits
// with its own reason behind the request's context, whether it stalled, was
// closed, or its client was dropped; a request sent after fails alike.
TEST_F(SftpPendingTest, ASessionThatEndsFailsEveryOutstandingRequest) {
  enum class End { Stalled, Closed, ClientDropped };
  for (End end : {End::Stalled, End::Closed, End::ClientDropped}) {
    SCOPED_TRACE(static_cast<int>(end));
    sftp::Options o;
    o.stallLimit = 1500ms;
    auto c = Connect(o);
    ASSERT_TRUE(c);
    auto [t, cancel] = common::WithTimeout({}, 60s);
    const int renames = Count("RENAME");
    Hold();
    auto st = c->SendLStat(t, Remote());
    auto open = c->SendOpen(t, Remote("x"), OpenFlags::Write | OpenFlags::Create);
    auto mv = c->SendRename(t, Remote("a"), Remote("b"));
    ASSERT_TRUE(support::Eventually([&] { return Count("RENAME") == renames + 1; }));
    switch (end) {
      case End::Stalled: ASSERT_TRUE(c->WaitFailed(t)); break;
      case End::Closed: ASSERT_TRUE(c->Close()); break;
      case End::ClientDropped: c.reset(); break;
    }
    auto check = [&](const common::Error& e, const std::string& context) {
      ExpectContext(e, context);
      if (end == End::Stalled) {
        EXPECT_TRUE(e.Is<sftp::StalledError>()) << e.Message();
      } else {
        EXPECT_EQ(CodeOf(e), fx::NoConnection) << e.Message();
      }
    };
    auto a = st.Wait(t);
    ASSERT_FALSE(a);
    check(a.error(), "lstat \"" + Remote() + "\"");
    auto f = open.Wait(t);
    ASSERT_FALSE(f);
    check(f.error(), "open \"" + Remote("x") + "\"");
    auto r = mv.Wait(t);
    ASSERT_FALSE(r);
    check(r.error(), "rename \"" + Remote("a") + "\" to \"" + Remote("b") + "\"");
    if (c) {
      auto later = c->SendStat(t, Remote()).Wait(t);
      ASSERT_FALSE(later);
      check(later.error(), "stat \"" + Remote() + "\"");
    }
    Release();
  }
}

// A token that ends a wait ends that wait alone: the request's late answer
// is dropped when it comes and the session goes on, its replies still
// paired with the right requests.
TEST_F(SftpPendingTest, ATokenEndsAWaitAndTheSessionGoesOn) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto [t, cancel] = common::WithTimeout({}, 60s);
  WriteShared("five", "5five");
  Hold();
  auto st = c->SendLStat(t, Remote("five"));
  ASSERT_TRUE(support::Eventually([&] { return Count("LSTAT") == 1; }));
  auto [waitToken, stopWaiting] = common::WithCancel(t);
  auto waiting = std::async(std::launch::async, [&, wt = waitToken] { return st.Wait(wt); });
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  stopWaiting();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is<common::CancelledError>()) << r.error().Message();
  ExpectContext(r.error(), "lstat \"" + Remote("five") + "\"");
  Release();

  for (int i = 0; i < 3; ++i) {
    auto again = c->LStat(t, Remote("five"));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->size, 5u);
    auto dir = c->LStat(t, Remote());
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_TRUE(dir->IsDir());
  }
  auto [ended, end] = common::WithCancel({});
  end();
  EXPECT_FALSE(c->WaitFailed(ended));
}

}  // namespace
