#include "common/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Quote, EscapesLikeTheMessagesExpect) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"db", "\"db\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},          // printable UTF-8 stays
      {"bad\xff", "\"bad\\xff\""},                   // invalid UTF-8 byte
      {"\xc2\x85", "\"\\u0085\""},                   // C1 control
      {"\xe2\x80\xa8", "\"\\u2028\""},               // line separator
  };
  for (const auto& c : cases) EXPECT_EQ(common::Quote(c.in), c.want) << c.in;
}

TEST(Text, TrimHexJoin) {
  EXPECT_EQ(common::TrimSpace("  \t name \n"), "name");
  EXPECT_EQ(common::TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // NBSP and ideographic space
  EXPECT_EQ(common::TrimSpace("   "), "");
  EXPECT_EQ(common::TrimSpace("caf\xc3\xa9"), "caf\xc3\xa9");
  const std::uint8_t bytes[] = {0x00, 0x9f, 0xff};
  EXPECT_EQ(common::Hex(bytes), "009fff");
  EXPECT_EQ(common::JoinHostPort("fe80::1", 2222), "[fe80::1]:2222");
  EXPECT_EQ(common::JoinHostPort("db", 5432), "db:5432");
  EXPECT_EQ(common::ReplaceAll("pw pw x", "pw", "[redacted]"), "[redacted] [redacted] x");
  EXPECT_EQ(common::ReplaceAll("abc", "", "z"), "abc");
}

}  // namespace

namespace {

TEST(Text, WildcardMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.conf", "a.conf", true},   {"*.conf", ".conf", true},   {"*.conf", "a.conf.bak", false},
      {"a?c", "abc", true},         {"a?c", "ac", false},        {"*", "", true},
      {"a*b*c", "axxbyyc", true},   {"a*b*c", "axxbyy", false},  {"exact", "exact", true},
      {"exact", "Exact", false},
  };
  for (const Case& c : cases) EXPECT_EQ(common::WildcardMatch(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

}  // namespace
