// A server is outside input. Each scripted scenario below misbehaves in one
// way; the client must answer with a clear error (never a crash, a hang or
// an allocation the server sized), and a session whose replies can no
// longer be trusted fails every later call the same way.
#include <gtest/gtest.h>

#include "sftp/client.h"
#include "sftp/sftp_fixture.h"
#include "sftp/status.h"

namespace {

using namespace std::chrono_literals;
using sftp::OpenFlags;
using sftptest::FakeServer;

enum class Op { Stat, List, Read };

struct Case {
  const char* scenario;
  Op op;
  std::string wantText;  // a part of the error text
  bool protocol;         // carries ProtocolError
  bool sessionBroken;    // later calls fail too
};

// Test names and failure lines show the scenario, not the record's bytes.
void PrintTo(const Case& k, std::ostream* os) { *os << k.scenario; }

common::Status run(sftp::Client& c, Op op, const common::Token& t) {
  switch (op) {
    case Op::Stat: {
      auto s = c.Stat(t, "/data");
      return s ? common::Ok() : common::Status(s.error());
    }
    case Op::List: {
      auto l = c.ReadDir(t, "/");
      return l ? common::Ok() : common::Status(l.error());
    }
    case Op::Read: {
      auto r = c.OpenReader(t, "/data");
      if (!r) return r.error();
      std::vector<std::uint8_t> buf(1 << 20);
      for (;;) {
        auto n = (*r)->Read(t, buf);
        if (!n) return n.error();
        if (*n == 0) return common::Ok();
      }
    }
  }
  return common::Ok();
}

class SftpHostileServerTest : public sftptest::SftpTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SftpHostileServerTest, BadRepliesAreClearErrors) {
  const Case& k = GetParam();
  StartServer(FakeServer(k.scenario));
  sftp::Options o;
  o.maxListEntries = 1000;
  auto c = Connect(o);
  ASSERT_TRUE(c);
  // Only a guard against a hang: every case ends long before.
  auto [t, cancel] = common::WithTimeout({}, 20s);
  common::Status s = run(*c, k.op, t);
  ASSERT_FALSE(s);
  EXPECT_FALSE(common::IsCancellation(s.error())) << s.error().Message();
  EXPECT_NE(s.error().Message().find(k.wantText), std::string::npos) << s.error().Message();
  EXPECT_EQ(s.error().Is<sftp::ProtocolError>(), k.protocol) << s.error().Message();
  auto later = c->RealPath(t, "/x");
  EXPECT_EQ(!later.ok(), k.sessionBroken) << (later ? *later : later.error().Message());
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, SftpHostileServerTest,
    ::testing::Values(
        Case{"huge-length", Op::Stat, "packet of 4294967280 bytes exceeds the 262144-byte limit", true, true},
        Case{"unknown-id", Op::Stat, "reply for unknown request id", true, true},
        Case{"wrong-type", Op::Stat, "HANDLE reply to a request expecting ATTRS", true, false},
        Case{"attrs-bomb", Op::Stat, "extended attribute count 1073741824 exceeds the reply", true, true},
        Case{"truncated-name", Op::List, "truncated string", true, true},
        Case{"absurd-count", Op::List, "NAME reply claims 2147483647 entries", true, true},
        Case{"endless-readdir", Op::List, "list \"/\": folder has more than 1000 entries", false, false},
        Case{"empty-readdir", Op::List, "READDIR keeps answering with no entries", true, false},
        Case{"huge-names", Op::List, "list \"/\": folder listing exceeds the 67108864-byte limit", false, false},
        Case{"oversized-data", Op::Read, "READ of 32768 bytes answered with 32778", true, false},
        Case{"empty-data", Op::Read, "READ of 32768 bytes answered with 0", true, false},
        Case{"hangup", Op::Stat, "server closed the SFTP channel", false, true}),
    [](const auto& param) {
      std::string n = param.param.scenario;
      for (auto& ch : n) {
        if (ch == '-') ch = '_';
      }
      return n;
    });

// A name no file system can hold is left out of the listing and counted,
// and the rest of the folder still lists.
TEST_F(SftpHostileServerTest, OverlongNamesAreLeftOutAndCounted) {
  StartServer(FakeServer("long-name"));
  auto c = Connect();
  ASSERT_TRUE(c);
  auto [t, cancel] = common::WithTimeout({}, 20s);
  std::size_t skipped = 99;
  auto names = c->ReadDir(t, "/", &skipped);
  ASSERT_TRUE(names) << names.error().Message();
  std::vector<std::string> got;
  for (const auto& n : *names) got.push_back(n.name);
  EXPECT_EQ(got, (std::vector<std::string>{".", "..", "data"}));
  EXPECT_EQ(skipped, 1u);
}

class SftpHostileVersionTest : public sftptest::SftpTest {};

TEST_F(SftpHostileVersionTest, ABadVersionAnswerFailsTheOpen) {
  struct {
    const char* scenario;
    std::string want;
  } cases[] = {
      {"version-2", "SFTP server speaks protocol version 2, not 3"},
      {"garbage-version", "SFTP version exchange: bad reply from SFTP server: expected VERSION, got packet type 101"},
      {"truncated-version", "SFTP version exchange: bad reply from SFTP server: VERSION extension list: truncated string"},
  };
  for (auto& k : cases) {
    StartServer(FakeServer(k.scenario));
    auto conn = Dial();
    ASSERT_TRUE(conn);
    auto [t, cancel] = common::WithTimeout({}, 20s);
    auto c = sftp::Client::Open(t, *conn);
    ASSERT_FALSE(c) << k.scenario;
    EXPECT_EQ(c.error().Message(), k.want);
  }
}

TEST_F(SftpHostileVersionTest, ServerTextIsCleanedAndBounded) {
  StartServer(FakeServer("hostile-text"));
  auto c = Connect();
  ASSERT_TRUE(c);
  auto s = c->Stat({}, "/data");
  ASSERT_FALSE(s);
  auto* st = s.error().Find<sftp::StatusError>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code, sftp::fx::NoSuchFile);
  EXPECT_EQ(st->message.size(), 200u);
  EXPECT_EQ(st->message.rfind("No such?[31m file??AAA", 0), 0u) << st->message;
  for (char ch : s.error().Message()) EXPECT_GE(static_cast<unsigned char>(ch), 0x20);
}

}  // namespace
