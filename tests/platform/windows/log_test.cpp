#include "platform/log.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <regex>
#include <string>

#include "test_dir.h"

namespace {

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Log, WritesOneStampedLineUnderANonAsciiPathAndRotatesWhenOpened) {
  wintest::TestDir tmp;
  const auto dir = tmp / L"\u914d\u7f6e \u00fc";
  const auto path = dir / L"connect.log";
  auto log = platform::OpenLog(wintest::Utf8(path));
  ASSERT_TRUE(log) << log.error().Message();
  (*log)->Log("caf\xc3\xa9 started\n");
  (*log)->Log("line\r\nbreak");
  // Others may read the log while it is open.
  std::string text = readFile(path);
  EXPECT_TRUE(std::regex_match(text, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d caf\xc3\xa9 started\n"
                                                "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d line\\\\r\\\\nbreak\n")))
      << text;
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char day[16];
  std::snprintf(day, sizeof day, "%04u/%02u/%02u", now.wYear, now.wMonth, now.wDay);
  EXPECT_EQ(text.substr(0, 10), day);
  log->reset();

  // A log of a mebibyte or more moves aside when the next start opens it.
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << std::string(platform::kLogRotateSize, 'o');
  }
  auto reopened = platform::OpenLog(wintest::Utf8(path));
  ASSERT_TRUE(reopened) << reopened.error().Message();
  (*reopened)->Log("after");
  EXPECT_EQ(readFile(path).substr(20), "after\n");
  EXPECT_EQ(std::filesystem::file_size(dir / L"connect.log.1"), text.size() + platform::kLogRotateSize);
}

}  // namespace
