// The reply parser and the byte codecs on their own: table-driven cases for
// every reply type, well-formed and cut short, and the checks that keep a
// peer's counts and lengths away from allocations.
#include <gtest/gtest.h>

#include "sftp/attrs.h"
#include "sftp/protocol.h"
#include "sftp/reply.h"
#include "sftp/status.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A reply body built field by field.
struct B {
  // The bytes so far, read directly once the chain ends. The methods append here and return the
  // same object, so fields are written in wire order.
  Bytes b;
  B& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  B& u32(std::uint32_t v) {
    // Highest byte first, as the protocol wants: 0x01020304 is shifted by 24, 16, 8 and 0 and
    // gives 01 02 03 04. The cast keeps the low byte of each shift.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    return *this;
  }
  B& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v)); }
  B& str(std::string_view s) {
    // A string is its length in four bytes and then its bytes, with no terminator, so an empty one
    // still takes four bytes.
    u32(static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  B& cut(std::size_t n) {
    b.resize(b.size() - n);
    return *this;
  }
};

TEST(SftpReplyParse, WellFormedRepliesOfEveryType) {
  // Bodies start at the type byte, without the packet's length word. A status then holds the id,
  // the code, the message and a language tag.
  auto status = sftp::ParseReply(B().u8(101).u32(7).u32(2).str("No such file").str("en").b);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->id, 7u);
  EXPECT_EQ(status->code, 2u);
  EXPECT_EQ(status->message, "No such file");
  // An old server's bare code.
  auto bare = sftp::ParseReply(B().u8(101).u32(8).u32(4).b);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->code, 4u);

  // The explicit length matters: built from the bare literal, the view would end at the first zero
  // byte and the handle would be empty.
  auto handle = sftp::ParseReply(B().u8(102).u32(1).str(std::string_view("\x00\x00\x00\x01", 4)).b);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->handle.size(), 4u);

  auto data = sftp::ParseReply(B().u8(103).u32(2).str("abc").b);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->Data().begin(), data->Data().end()), "abc");

  // Each entry is a name, a long listing line and attributes. Flags 0x5 announce a size (0x1) and
  // permissions (0x4), so 10 and 0100644 follow; flags 0x4 announce permissions alone, so the
  // second entry must end up with no size.
  auto names = sftp::ParseReply(B().u8(104).u32(3).u32(2)
                                    .str("a").str("-rw a").u32(0x5).u64(10).u32(0100644)
                                    .str("d").str("drw d").u32(0x4).u32(040755).b);
  ASSERT_TRUE(names) << names.error().Message();
  ASSERT_EQ(names->names.size(), 2u);
  EXPECT_EQ(names->names[0].name, "a");
  EXPECT_EQ(names->names[0].attrs.size, 10u);
  EXPECT_TRUE(names->names[0].attrs.IsRegular());
  EXPECT_TRUE(names->names[1].attrs.IsDir());
  EXPECT_FALSE(names->names[1].attrs.size);

  // 0x8000000f announces size, owner pair, permissions, time pair and extended pairs, in that
  // order on the wire. The values differ from field to field so that swapped fields would show.
  auto attrs = sftp::ParseReply(B().u8(105).u32(4).u32(0x8000000f).u64(1).u32(2).u32(3).u32(0120777).u32(5).u32(6)
                                    .u32(1).str("k").str("v").b);
  ASSERT_TRUE(attrs) << attrs.error().Message();
  EXPECT_EQ(attrs->attrs.uid, 2u);
  EXPECT_EQ(attrs->attrs.gid, 3u);
  EXPECT_TRUE(attrs->attrs.IsLink());
  EXPECT_EQ(attrs->attrs.mtime, 6u);

  auto ext = sftp::ParseReply(B().u8(201).u32(5).u64(1).u64(2).u64(3).u64(4).b);
  ASSERT_TRUE(ext);
  // An extended reply has no length word of its own, so Data() is everything after the id: here
  // four 64-bit numbers, 32 bytes.
  auto limits = sftp::ParseLimits(ext->Data());
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->maxPacket, 1u);
  EXPECT_EQ(limits->maxOpenHandles, 4u);
}

TEST(SftpReplyParse, MalformedRepliesAreRefused) {
  // One bad body and a part of the error text it must give. In the name count case 13 bytes remain
  // after the count: 5 for "a", 4 for the empty string and 4 for the flags. The length 0xffffffff
  // is there because adding 4 to it in 32 bits would wrap round to 3 and seem to fit.
  struct Case {
    const char* what;
    Bytes body;
    std::string want;
  } cases[] = {
      {"empty", {}, "has no type and id"},
      {"no id", B().u8(101).u8(0).b, "has no type and id"},
      {"status without code", B().u8(101).u32(1).b, "truncated integer"},
      {"status message past the end", B().u8(101).u32(1).u32(0).u32(100).b, "truncated string"},
      {"empty handle", B().u8(102).u32(1).str("").b, "handle of 0 bytes"},
      {"oversized handle", B().u8(102).u32(1).str(std::string(257, 'h')).b, "handle of 257 bytes"},
      {"data longer than the packet", B().u8(103).u32(1).u32(10).b, "truncated string"},
      {"data length near 4 GiB", B().u8(103).u32(1).u32(0xffffffff).b, "truncated string"},
      {"name count beyond the packet", B().u8(104).u32(1).u32(1000000).str("a").str("").u32(0).b,
       "NAME reply claims 1000000 entries in 13 bytes"},
      {"name cut in its attributes", B().u8(104).u32(1).u32(1).str("a").str("").u32(0x1).u32(0).b,
       "truncated integer"},
      {"attrs with too many extended pairs", B().u8(105).u32(1).u32(0x80000000).u32(100).str("k").b,
       "extended attribute count 100 exceeds the reply"},
      {"attrs cut short", B().u8(105).u32(1).u32(0x4).b, "truncated integer"},
      {"unknown type", B().u8(99).u32(1).b, "unknown reply type 99"},
      {"request type", B().u8(3).u32(1).b, "unknown reply type 3"},
  };
  for (auto& k : cases) {
    auto r = sftp::ParseReply(k.body);
    ASSERT_FALSE(r) << k.what;
    EXPECT_TRUE(r.error().Is<sftp::ProtocolError>()) << k.what;
    EXPECT_NE(r.error().Message().find(k.want), std::string::npos) << k.what << ": " << r.error().Message();
  }
  // Three of the four numbers, 24 bytes where 32 are needed.
  EXPECT_FALSE(sftp::ParseLimits(B().u64(1).u64(2).u64(3).b));
}

TEST(SftpReplyParse, VersionAndItsExtensions) {
  // VERSION has no request id: the version number follows the type, then pairs of name and data up
  // to the end of the body.
  auto v = sftp::ParseVersion(B().u8(2).u32(3).str("posix-rename@openssh.com").str("1").str("limits@openssh.com")
                                  .str("1").b);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, 3u);
  ASSERT_EQ(v->extensions.size(), 2u);
  EXPECT_EQ(v->extensions[1].first, "limits@openssh.com");
  // The three refusals are a name with no data after it, a packet of another type, and a body that
  // ends before the version number.
  EXPECT_FALSE(sftp::ParseVersion(B().u8(2).u32(3).str("name-without-data").b));
  EXPECT_FALSE(sftp::ParseVersion(B().u8(101).u32(3).b));
  EXPECT_FALSE(sftp::ParseVersion(B().u8(2).b));
}

TEST(SftpCodec, RequestsAndAttributesRoundTrip) {
  sftp::Encoder e(sftp::fxp::Setstat);
  e.String(std::string_view("/p"));
  sftp::Attrs a;
  // A size above 32 bits, so losing the upper half in either direction would show.
  a.size = 1ull << 40;
  a.uid = 1;
  a.gid = 2;
  a.permissions = 0100600;
  a.atime = 3;
  a.mtime = 4;
  sftp::EncodeAttrs(e, a);
  auto packet = std::move(e).Finish(0x01020304);
  // Length 4, type 1, id 4, path 4 + 2, flags 4, size 8, owner pair 8, permissions 4 and time pair
  // 8 make 47.
  ASSERT_EQ(packet.size(), 4 + 1 + 4 + 6 + 4 + 8 + 8 + 4 + 8);
  // The length word counts what follows it, 43 here, which fits in its last byte.
  EXPECT_EQ(packet[3], packet.size() - 4);
  EXPECT_EQ(packet[4], sftp::fxp::Setstat);
  EXPECT_EQ(packet[5], 1);
  EXPECT_EQ(packet[8], 4);
  // Skips the length, the type and the id, 4 + 1 + 4 bytes, to start at the path.
  sftp::Decoder d(std::span<const std::uint8_t>(packet).subspan(9));
  EXPECT_EQ(d.String(), "/p");
  sftp::Attrs back;
  ASSERT_TRUE(sftp::DecodeAttrs(d, back));
  EXPECT_EQ(back, a);
  EXPECT_EQ(d.Remaining(), 0u);
  // Half a pair is not sent: uid without gid, atime without mtime.
  sftp::Encoder half(sftp::fxp::Setstat);
  sftp::Attrs h;
  h.uid = 5;
  h.atime = 6;
  sftp::EncodeAttrs(half, h);
  auto hp = std::move(half).Finish(1);
  // 9 bytes of header and the flags word; neither lone half adds any bytes.
  EXPECT_EQ(hp.size(), 9u + 4);
}

TEST(SftpStatus, TypedRecordAndCleanText) {
  // Each Wrap puts its text in front, so the outermost context reads first, and Find still reaches
  // the record beneath both.
  common::Error e = common::Wrap(common::Wrap(sftp::MakeStatusError(3, "Permission denied"), "open \"/x\""), "copy");
  auto* s = e.Find<sftp::StatusError>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 3u);
  EXPECT_EQ(e.Message(), "copy: open \"/x\": Permission denied");
  // Without a server message, the code's own words.
  EXPECT_EQ(sftp::MakeStatusError(2).Message(), "no such file");
  // A code with no words of its own is shown by its number.
  EXPECT_EQ(sftp::MakeStatusError(42).Message(), "status 42");

  // Each rejected byte becomes one question mark, so the two bytes of a bad pair give two. The c1
  // case is well-formed UTF-8 but encodes a control character, so it is replaced too, while the
  // accented letter passes unchanged.
  struct {
    std::string in;
    std::string want;
  } texts[] = {
      {"plain", "plain"},
      {"tab\there\n", "tab?here?"},
      {"esc\x1b[0m", "esc?[0m"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad \xff\xfe utf8", "bad ?? utf8"},
      {"overlong \xc0\xaf", "overlong ??"},
      {"c1 \xc2\x9b", "c1 ??"},
      {"cut \xe2\x82", "cut ??"},
  };
  for (auto& t : texts) EXPECT_EQ(sftp::CleanServerText(t.in), t.want) << t.in;
  // With no limit given, the text is cut to 200 bytes.
  EXPECT_EQ(sftp::CleanServerText(std::string(1000, 'x')).size(), 200u);
  // A multi-byte character is never cut in half at the limit.
  EXPECT_EQ(sftp::CleanServerText("ab\xc3\xa9", 3), "ab");
}

}  // namespace
