// Public-key helpers checked against OpenSSH's own ssh-keygen: the same key
// file must give the same type, fingerprint and authorized-keys text.
#include "sshclient/public_key.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/keys.h"
#include "support/temp_dir.h"

namespace sshclient {
namespace {

std::vector<std::string> fields(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// An SSH "string": 32-bit big-endian length, then the bytes.
void putString(std::vector<std::uint8_t>& blob, std::string_view s) {
  auto n = static_cast<std::uint32_t>(s.size());
  blob.insert(blob.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  blob.insert(blob.end(), s.begin(), s.end());
}

TEST(PublicKey, TypeFingerprintAndTextEqualSshKeygens) {
  struct Case {
    const char* keygenType;
    int bits;
    const char* type;
  };
  const Case cases[] = {
      {"ed25519", 0, "ssh-ed25519"},
      {"rsa", 2048, "ssh-rsa"},
      {"ecdsa", 256, "ecdsa-sha2-nistp256"},
      {"ecdsa", 384, "ecdsa-sha2-nistp384"},
      {"ecdsa", 521, "ecdsa-sha2-nistp521"},
  };
  support::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    support::KeyOptions options(c.keygenType);
    options.bits = c.bits;
    options.comment = "test@zevrin";
    options.name = "k" + std::to_string(&c - cases);
    std::string key = support::MakeKey(dir.path(), options).string();
    ASSERT_FALSE(key.empty());
    auto f = fields(support::PublicKeyLine(key));
    ASSERT_GE(f.size(), 2u);

    auto parsed = ParsePublicKey(f[0], f[1]);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(parsed->type, c.type);
    EXPECT_EQ(parsed->AuthorizedForm(), f[0] + " " + f[1]);

    std::string listed = support::Fingerprint(key + ".pub");
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(parsed->Fingerprint(), listed);
    EXPECT_EQ(parsed->Fingerprint().find('='), std::string::npos);
  }
}

TEST(PublicKey, KeysCompareByBlob) {
  support::TempDir dir;
  support::KeyOptions options;
  options.name = "a";
  auto a = fields(support::PublicKeyLine(support::MakeKey(dir.path(), options)));
  options.name = "b";
  auto b = fields(support::PublicKeyLine(support::MakeKey(dir.path(), options)));
  ASSERT_TRUE(a.size() >= 2 && b.size() >= 2);
  auto ka = ParsePublicKey(a[0], a[1]);
  auto ka2 = ParsePublicKey(a[0], a[1]);
  auto kb = ParsePublicKey(b[0], b[1]);
  ASSERT_TRUE(ka && ka2 && kb);
  EXPECT_EQ(*ka, *ka2);
  EXPECT_FALSE(*ka == *kb);
  EXPECT_NE(ka->Fingerprint(), kb->Fingerprint());
}

TEST(PublicKey, ParseRejectsMalformedKeysAndKeepsUnknownTypes) {
  std::vector<std::uint8_t> ed;
  putString(ed, "ssh-ed25519");
  putString(ed, std::string(32, 'k'));
  std::vector<std::uint8_t> shortEd;
  putString(shortEd, "ssh-ed25519");
  putString(shortEd, std::string(31, 'k'));
  std::vector<std::uint8_t> rsaTrailing;
  putString(rsaTrailing, "ssh-rsa");
  putString(rsaTrailing, "\x01\x00\x01");
  putString(rsaTrailing, "modulus");
  rsaTrailing.push_back(0);
  std::vector<std::uint8_t> wrongCurve;
  putString(wrongCurve, "ecdsa-sha2-nistp256");
  putString(wrongCurve, "nistp384");
  putString(wrongCurve, "point");
  std::vector<std::uint8_t> opaque;
  putString(opaque, "sk-ssh-ed25519@openssh.com");
  putString(opaque, std::string(32, 'k'));
  putString(opaque, "ssh:");

  struct Case {
    const char* name;
    std::string type;
    std::string base64;
    const char* error;  // nullptr: parses
  };
  const Case cases[] = {
      {"well-formed ed25519", "ssh-ed25519", Base64Encode(ed), nullptr},
      {"unknown type kept opaque", "sk-ssh-ed25519@openssh.com", Base64Encode(opaque), nullptr},
      {"blob names another type", "ssh-rsa", Base64Encode(ed), "key data is of type \"ssh-ed25519\", not \"ssh-rsa\""},
      {"opaque blob names another type", "ssh-foo@example.com", Base64Encode(opaque), "key data is of type"},
      {"not base64", "ssh-ed25519", "AAAA!AAA", "decode key: illegal base64 data at input byte 4"},
      {"too short for a type", "ssh-ed25519", Base64Encode(bytes("\x00\x00")), "key data is too short"},
      {"ed25519 key of 31 bytes", "ssh-ed25519", Base64Encode(shortEd), "ssh-ed25519 key data is invalid"},
      {"rsa with trailing bytes", "ssh-rsa", Base64Encode(rsaTrailing), "ssh-rsa key data has trailing bytes"},
      {"ecdsa naming another curve", "ecdsa-sha2-nistp256", Base64Encode(wrongCurve), "names another curve"},
      {"empty type", "", Base64Encode(ed), "key type is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = ParsePublicKey(c.type, c.base64);
    if (c.error == nullptr) {
      ASSERT_TRUE(k) << k.error().Message();
      EXPECT_EQ(k->type, c.type);
      EXPECT_EQ(k->AuthorizedForm(), c.type + " " + c.base64);
    } else {
      ASSERT_FALSE(k);
      EXPECT_NE(k.error().Message().find(c.error), std::string::npos) << k.error().Message();
    }
  }
}

TEST(Base64, EncodesAndDecodesRfc4648Vectors) {
  struct Case {
    std::string plain;
    const char* padded;
    const char* unpadded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x3e\x3f", 5), "//4APj8=", "//4APj8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.padded);
    const std::string& plain = c.plain;
    EXPECT_EQ(Base64Encode(bytes(plain)), c.padded);
    EXPECT_EQ(Base64Encode(bytes(plain), false), c.unpadded);
    for (const char* text : {c.padded, c.unpadded}) {
      auto d = Base64Decode(text);
      ASSERT_TRUE(d) << text << ": " << d.error().Message();
      EXPECT_EQ(*d, bytes(plain)) << text;
    }
  }
}

TEST(Base64, RejectsMalformedText) {
  for (const char* text : {"Z", "Zg=", "Zg===", "Zm9v====", "=Zm9", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm9-", "Zm9_",
                           "Zm9vY"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Base64Decode(text));
  }
}

TEST(Base64, RoundTripsEveryLengthAcrossGroupBoundaries) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 70; ++n) {
    auto d = Base64Decode(Base64Encode(data));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, data) << n;
    auto u = Base64Decode(Base64Encode(data, false));
    ASSERT_TRUE(u);
    EXPECT_EQ(*u, data) << n;
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace sshclient
