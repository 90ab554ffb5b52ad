/*
 * Opens a log in a temporary folder, writes through Log and Printf, and compares what the file
 * then holds. The rules checked are that one message makes one stamped line, whatever its text and
 * however many threads write, and that an oversized file is moved to .1 when the log is opened.
 * Trouble with that move goes to stderr and does not stop logging, while a folder that cannot be
 * made is an error for the caller.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using support::ModeOf;
using support::ReadFile;
using support::WriteFile;

// The stamp is 20 characters long: 10 for the date, a space, 8 for the time and a space. The
// substr(20) calls below depend on that length.
const std::regex kStamp("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ");

// Splits on the line feed alone, so a carriage return stays in the line. A last line without a
// line feed counts too, which is why one test also looks at the final character.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Log, LinesHaveTheLocalTimeInFrontAndOneLineBreak) {
  support::TempDir tmp;
  fs::path path = tmp / "cfg" / "connect.log";
  auto log = platform::OpenLog(path.string());
  ASSERT_TRUE(log) << log.error().Message();
  (*log)->Log("application started");
  (*log)->Log("already ended\n");
  (*log)->Printf("tunnel %s: port %d, connected %t, name %q, error %v, %d%%", "backup", 18090, true, "a\"b",
                 common::Error("EOF"), 5);
  (*log)->Printf("wrong %d %s", "text");
  std::string text = ReadFile(path);
  auto got = lines(text);
  ASSERT_EQ(got.size(), 4u) << text;
  std::smatch m;
  // The position is tested as well because regex_search would accept a stamp anywhere in the line.
  for (const std::string& line : got) EXPECT_TRUE(std::regex_search(line, m, kStamp) && m.position(0) == 0) << line;
  EXPECT_EQ(got[0].substr(20), "application started");
  EXPECT_EQ(got[1].substr(20), "already ended");
  EXPECT_EQ(got[2].substr(20), "tunnel backup: port 18090, connected true, name \"a\\\"b\", error EOF, 5%");
  // A wrong format does not fail the call: the text given for %d is shown inside a marker, and %s,
  // left with no argument, gets its own.
  EXPECT_EQ(got[3].substr(20), "wrong %!d(text) %!s(MISSING)");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(tmp / "cfg"), 0700u);

  // The time is the local time of the line.
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  char day[16];
  std::strftime(day, sizeof day, "%Y/%m/%d", &local);
  // Only the date is compared, as the clock has moved on since the line was written.
  EXPECT_EQ(got[0].substr(0, 10), day);
}

TEST(Log, EveryMessageStaysOneLine) {
  support::TempDir tmp;
  fs::path path = tmp / "connect.log";
  auto log = platform::OpenLog(path.string());
  ASSERT_TRUE(log);
  // A server's words quoted in a message must not be able to forge a line.
  (*log)->Printf("connect failed for profile %s: %s", "p1",
                 "server said\n2024/03/05 09:07:02 connected profile p1\r\nbye\n");
  (*log)->Log("tab\tstays; bell \a, escape \x1b[2J, del \x7f; NEL \xc2\x85, LS \xe2\x80\xa8, PS \xe2\x80\xa9, "
              "\xc3\xa9 stays");
  auto got = lines(ReadFile(path));
  ASSERT_EQ(got.size(), 2u) << ReadFile(path);
  // Line breaks inside the message turn into visible escapes, while the one at its very end is
  // dropped, so the forged entry stays within the first line.
  EXPECT_EQ(got[0].substr(20),
            "connect failed for profile p1: server said\\n2024/03/05 09:07:02 connected profile p1\\r\\nbye");
  // NEL, LS and PS are escaped too, since some viewers break lines at them; the tab and the
  // accented letter pass through unchanged.
  EXPECT_EQ(got[1].substr(20),
            "tab\tstays; bell \\x07, escape \\x1b[2J, del \\x7f; NEL \\u0085, LS \\u2028, PS \\u2029, \xc3\xa9 stays");
}

TEST(Log, RotatesAtOneMebibyteWhenOpened) {
  struct Case {
    size_t size;
    bool rotated;
  };
  // One mebibyte is 1048576 bytes: a file of exactly that size is rotated and one a single byte
  // shorter is not.
  for (const Case& c : {Case{1048576, true}, Case{1048575, false}, Case{2000000, true}, Case{0, false}}) {
    support::TempDir tmp;
    fs::path path = tmp / "connect.log";
    std::string old(c.size, 'o');
    WriteFile(path, old);
    WriteFile(tmp / "connect.log.1", "older generation");
    auto log = platform::OpenLog(path.string());
    ASSERT_TRUE(log);
    (*log)->Log("after start");
    std::string now = ReadFile(path);
    if (c.rotated) {
      // The rotated file takes the place of the older .1, so one earlier generation is kept.
      EXPECT_EQ(ReadFile(tmp / "connect.log.1"), old) << c.size;
      EXPECT_EQ(lines(now).size(), 1u) << c.size;
    } else {
      EXPECT_EQ(ReadFile(tmp / "connect.log.1"), "older generation") << c.size;
      EXPECT_EQ(now.substr(0, c.size), old) << c.size;
      // The new line adds 20 characters of stamp and 12 of text, so a file of 1048575 bytes grows
      // to 1048607.
      EXPECT_EQ(now.size(), c.size + 20 + std::string("after start\n").size()) << c.size;
    }
  }
}

TEST(Log, FailedRotationIsReportedAndLoggingGoesOn) {
  support::TempDir tmp;
  fs::path path = tmp / "connect.log";
  std::string old(1048576, 'o');
  WriteFile(path, old);
  // A non-empty folder in place of the rotated copy cannot be removed or
  // replaced, whoever runs the test.
  fs::create_directories(tmp / "connect.log.1" / "keep");
  // The report is written while the log is being opened, so the capture has to surround that call.
  testing::internal::CaptureStderr();
  auto log = platform::OpenLog(path.string());
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(log);
  EXPECT_TRUE(std::regex_match(err, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d log rotate: "
                                               "rename \\S+connect\\.log \\S+connect\\.log\\.1: Is a directory\n")))
      << err;
  (*log)->Log("still logging");
  std::string now = ReadFile(path);
  // The old file could not be moved away, so the new line is appended to it and nothing is lost.
  EXPECT_EQ(now.substr(0, old.size()), old);
  EXPECT_EQ(now.substr(old.size() + 20), "still logging\n");
}

TEST(Log, ConcurrentWritersNeverInterleave) {
  support::TempDir tmp;
  fs::path path = tmp / "connect.log";
  auto log = platform::OpenLog(path.string());
  ASSERT_TRUE(log);
  constexpr int kThreads = 6, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each writer has its own letter and its own length, from 200 for writer 0 to 385 for writer
      // 5, so a piece of another writer's line would show in the fill.
      for (int i = 0; i < kLines; ++i) {
        (*log)->Printf("writer %d line %d %s", t, i, std::string(200 + t * 37, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto got = lines(ReadFile(path));
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
  std::set<std::string> seen;
  for (const std::string& line : got) {
    // "YYYY/MM/DD hh:mm:ss writer T line I " followed by T's letters.
    ASSERT_GT(line.size(), 20u);
    std::istringstream in(line.substr(20));
    std::string writer, lineWord, fill;
    int t = -1, i = -1;
    in >> writer >> t >> lineWord >> i >> fill;
    ASSERT_TRUE(writer == "writer" && lineWord == "line" && t >= 0 && t < kThreads) << line.substr(0, 80);
    EXPECT_EQ(fill, std::string(200 + t * 37, static_cast<char>('a' + t))) << line.substr(0, 80);
    // Reaching the end while reading the fill shows that nothing follows it on the line.
    EXPECT_TRUE(in.eof());
    seen.insert(std::to_string(t) + ":" + std::to_string(i));
  }
  // With 6 times 300 lines in the file, 1800 distinct pairs mean that no line was lost and none
  // was written twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(Log, OpenFailsWhenTheFolderCannotBeMade) {
  support::TempDir tmp;
  WriteFile(tmp / "file", "x");
  auto log = platform::OpenLog((tmp / "file" / "connect.log").string());
  ASSERT_FALSE(log);
  // Opening the log creates its folder first, so the error comes from that step and names the file
  // standing in the way.
  EXPECT_EQ(log.error().Message(), "mkdir " + (tmp / "file").string() + ": Not a directory");
}

}  // namespace
