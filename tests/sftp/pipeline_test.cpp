// The pipelined Reader and Writer, concurrent use of one client, and the
// ways a call ends early: a file closed under a blocked read or write, the
// client closed under calls in flight, a token. The scripted server makes
// the cases that a healthy sftp-server never shows (short reads mid-file, a
// failing write, requests never answered).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "sftp/client.h"
#include "sftp/sftp_fixture.h"
#include "sftp/status.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using sftp::OpenFlags;
using sftptest::FakeServer;
namespace fx = sftp::fx;

common::Result<std::string> readAll(sftp::Reader& r, const common::Token& t, std::size_t bufSize = 256 * 1024) {
  std::string out;
  std::vector<std::uint8_t> buf(bufSize);
  for (;;) {
    auto n = r.Read(t, buf);
    if (!n) return std::move(n).error();
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

class SftpPipelineTest : public sftptest::SftpTest {};

TEST_F(SftpPipelineTest, ShortReadsInTheMiddleAreAskedForAgain) {
  const std::size_t size = (1 << 20) + 123;
  StartServer(FakeServer("short-reads", size));
  auto c = Connect();
  ASSERT_TRUE(c);
  // No limits extension: the default request size.
  EXPECT_EQ(c->ReadSize(), 32768u);
  auto [t, cancel] = common::WithTimeout({}, 60s);
  for (std::size_t buf : {std::size_t{256 * 1024}, std::size_t{1000}}) {
    auto r = c->OpenReader(t, "/data");
    ASSERT_TRUE(r) << r.error().Message();
    auto got = readAll(**r, t, buf);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), size);
    EXPECT_TRUE(*got == sftptest::FakeData(size));
    EXPECT_TRUE((*r)->Close(t));
  }
}

// The size a reader is told is the file's size as last seen: a file that
// grew or shrank since is still read to its true end, short reads included.
TEST_F(SftpPipelineTest, ASizeHintNeverCutsOrStretchesTheFile) {
  const std::size_t size = (1 << 20) + 123;
  StartServer(FakeServer("short-reads", size));
  auto c = Connect();
  ASSERT_TRUE(c);
  auto [t, cancel] = common::WithTimeout({}, 60s);
  for (std::uint64_t hint : {std::uint64_t{size}, std::uint64_t{1}, std::uint64_t{32768}, std::uint64_t{size - 1000},
                             std::uint64_t{size + 5000}, std::uint64_t{4 * size}}) {
    auto r = c->OpenReader(t, "/data", hint);
    ASSERT_TRUE(r) << r.error().Message();
    auto got = readAll(**r, t);
    ASSERT_TRUE(got) << hint << ": " << got.error().Message();
    EXPECT_EQ(got->size(), size) << hint;
    EXPECT_TRUE(*got == sftptest::FakeData(size)) << hint;
    EXPECT_TRUE((*r)->Close(t));
  }
}

TEST_F(SftpPipelineTest, AFailedWriteIsReportedByTheNextCallOrByClose) {
  StartServer(FakeServer("write-fails"));
  auto c = Connect();
  ASSERT_TRUE(c);
  auto [t, cancel] = common::WithTimeout({}, 60s);
  const std::string chunk = sftptest::Pattern(256 * 1024);

  // Writes up to 1 MiB succeed; the server fails every one after that.
  // Handing over 1 MiB + 32 KiB in one go need not wait for that answer,
  // so either that call or Close reports it, and Close does in any case.
  {
    auto w = c->OpenWriter(t, "/one", OpenFlags::Create);
    ASSERT_TRUE(w);
    std::string data = sftptest::Pattern((1 << 20) + 32768);
    common::Status s = (*w)->Write(t, sftptest::Bytes(data));
    common::Status closed = (*w)->Close(t);
    ASSERT_FALSE(closed);
    EXPECT_EQ(sftptest::CodeOf(closed.error()), fx::Failure);
    EXPECT_EQ(closed.error().Message(), "write \"/one\": disk full");
    if (!s) {
      EXPECT_EQ(s.error().Message(), closed.error().Message());
    }
  }
  // Writing on: a later Write reports it, and keeps reporting it.
  {
    auto w = c->OpenWriter(t, "/two", OpenFlags::Create);
    ASSERT_TRUE(w);
    std::optional<common::Error> first;
    for (int i = 0; i < 40 && !first; ++i) {
      if (auto s = (*w)->Write(t, sftptest::Bytes(chunk)); !s) first = s.error();
    }
    ASSERT_TRUE(first) << "no write failed";
    EXPECT_EQ(sftptest::CodeOf(*first), fx::Failure);
    auto again = (*w)->Write(t, sftptest::Bytes(chunk));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), first->Message());
    auto closed = (*w)->Close(t);
    ASSERT_FALSE(closed);
    EXPECT_EQ(sftptest::CodeOf(closed.error()), fx::Failure);
  }
}

TEST_F(SftpPipelineTest, WritesGoOutWithoutWaitingForTheirAnswers) {
  // This server answers no READ or WRITE at all: a Write that returns has
  // not waited for a single round trip.
  StartServer(FakeServer("silent"));
  auto c = Connect();
  ASSERT_TRUE(c);
  auto [t, cancel] = common::WithTimeout({}, 30s);
  auto w = c->OpenWriter(t, "/f", OpenFlags::Create);
  ASSERT_TRUE(w);
  const std::string chunk = sftptest::Pattern(256 * 1024);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE((*w)->Write(t, sftptest::Bytes(chunk))) << i;
  }
  EXPECT_EQ((*w)->Offset(), 4u * 256 * 1024);
}

TEST_F(SftpPipelineTest, ClosingAFileBreaksAReadOrWriteBlockedOnIt) {
  StartServer(FakeServer("silent"));
  auto c = Connect();
  ASSERT_TRUE(c);
  auto [t, cancel] = common::WithTimeout({}, 30s);

  auto r = c->OpenReader(t, "/data");
  ASSERT_TRUE(r);
  auto reading = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buf(1024);
    return (*r)->Read(t, buf);
  });
  EXPECT_EQ(reading.wait_for(300ms), std::future_status::timeout) << "read did not block";
  EXPECT_TRUE((*r)->Close(t));
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  auto got = reading.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "read \"/data\": file is closed");

  auto w = c->OpenWriter(t, "/f", OpenFlags::Create);
  ASSERT_TRUE(w);
  // More than the write-behind window holds, so the call must block.
  const std::string data = sftptest::Pattern(16 << 20);
  auto writing = std::async(std::launch::async, [&] { return (*w)->Write(t, sftptest::Bytes(data)); });
  EXPECT_EQ(writing.wait_for(300ms), std::future_status::timeout) << "write did not block";
  EXPECT_TRUE((*w)->Close(t));
  ASSERT_EQ(writing.wait_for(5s), std::future_status::ready);
  auto wrote = writing.get();
  ASSERT_FALSE(wrote);
  EXPECT_NE(wrote.error().Message().find("file is closed"), std::string::npos) << wrote.error().Message();

  // The session itself goes on.
  EXPECT_TRUE(c->Stat(t, "/data"));
}

TEST_F(SftpPipelineTest, ClosingTheClientFailsEveryCallAtOnce) {
  StartServer(FakeServer("silent"));
  auto c = Connect();
  ASSERT_TRUE(c);
  auto [t, cancel] = common::WithTimeout({}, 30s);
  auto r = c->OpenReader(t, "/data");
  ASSERT_TRUE(r);
  auto f = c->OpenFile(t, "/g", OpenFlags::Write | OpenFlags::Create);
  ASSERT_TRUE(f);

  std::vector<std::future<common::Status>> calls;
  calls.push_back(std::async(std::launch::async, [&]() -> common::Status {
    std::vector<std::uint8_t> buf(1024);
    auto n = (*r)->Read(t, buf);
    return n ? common::Ok() : common::Status(n.error());
  }));
  calls.push_back(std::async(std::launch::async, [&] {
    std::string d(100000, 'x');
    return (*f)->WriteAt(t, 0, sftptest::Bytes(d));
  }));
  for (auto& call : calls) EXPECT_EQ(call.wait_for(300ms), std::future_status::timeout);

  ASSERT_TRUE(c->Close());
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
    auto s = call.get();
    ASSERT_FALSE(s);
    EXPECT_EQ(sftptest::CodeOf(s.error()), fx::NoConnection) << s.error().Message();
  }
  auto later = c->Stat(t, "/data");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), "stat \"/data\": SFTP session is closed");
  EXPECT_TRUE(c->Closed());
  EXPECT_TRUE(c->Close());  // once only; the second is a no-op
  EXPECT_FALSE((*f)->Close(t));
}

TEST_F(SftpPipelineTest, ATokenEndsAWaitAndTheSessionGoesOn) {
  StartServer(FakeServer("silent"));
  auto c = Connect();
  ASSERT_TRUE(c);
  auto f = c->OpenFile({}, "/data", OpenFlags::Read);
  ASSERT_TRUE(f);
  for (bool deadline : {true, false}) {
    auto [t, cancel] = deadline ? common::WithTimeout({}, 200ms) : common::WithCancel({});
    std::thread canceller;
    if (!deadline) canceller = std::thread([c2 = cancel] {
        std::this_thread::sleep_for(200ms);
        c2();
      });
    std::uint8_t buf[16];
    auto n = (*f)->ReadAt(t, 0, buf);
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(n);
    EXPECT_TRUE(common::IsCancellation(n.error())) << n.error().Message();
    EXPECT_EQ(n.error().Is<common::DeadlineExceededError>(), deadline);
  }
  auto [t, cancel] = common::WithTimeout({}, 10s);
  auto st = c->Stat(t, "/data");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->size, 1u << 20);
}

TEST_F(SftpPipelineTest, OneClientServesSeveralThreadsAtOnce) {
  StartServer();
  auto c = Connect();
  ASSERT_TRUE(c);
  auto [t, cancel] = common::WithTimeout({}, 120s);
  const std::string root = Remote();
  for (int i = 0; i < 20; ++i) WriteShared("listed" + std::to_string(i), "x");

  // Two copies up and back down, a listing and folder operations, all on
  // one session at the same time.
  auto copy = [&](int n) -> std::string {
    std::string path = root + "/copy" + std::to_string(n);
    std::string data = sftptest::Pattern(6 << 20, static_cast<unsigned>(n));
    auto w = c->OpenWriter(t, path, OpenFlags::Create | OpenFlags::Truncate);
    if (!w) return w.error().Message();
    for (std::size_t off = 0; off < data.size(); off += 256 * 1024) {
      if (auto s = (*w)->Write(t, sftptest::Bytes(data).subspan(off, 256 * 1024)); !s) return s.error().Message();
    }
    if (auto s = (*w)->Close(t); !s) return s.error().Message();
    auto r = c->OpenReader(t, path);
    if (!r) return r.error().Message();
    auto back = readAll(**r, t);
    if (!back) return back.error().Message();
    if (*back != data) return "copy " + std::to_string(n) + " came back different";
    return (*r)->Close(t) ? "" : "close failed";
  };
  auto list = [&]() -> std::string {
    for (int i = 0; i < 30; ++i) {
      auto names = c->ReadDir(t, root);
      if (!names) return names.error().Message();
      int listed = 0;
      for (auto& n : *names) listed += n.name.rfind("listed", 0) == 0;
      if (listed != 20) return "listing saw " + std::to_string(listed) + " files";
    }
    return "";
  };
  auto folders = [&]() -> std::string {
    for (int i = 0; i < 30; ++i) {
      std::string d = root + "/dir" + std::to_string(i);
      if (auto s = c->Mkdir(t, d); !s) return s.error().Message();
      auto st = c->Stat(t, d);
      if (!st || !st->IsDir()) return "stat of a new folder";
      if (auto s = c->Rmdir(t, d); !s) return s.error().Message();
    }
    return "";
  };
  std::vector<std::future<std::string>> jobs;
  jobs.push_back(std::async(std::launch::async, copy, 1));
  jobs.push_back(std::async(std::launch::async, copy, 2));
  jobs.push_back(std::async(std::launch::async, list));
  jobs.push_back(std::async(std::launch::async, folders));
  for (auto& j : jobs) EXPECT_EQ(j.get(), "");
}

}  // namespace
