#include "support/keys.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sstream>

#include "support/process.h"
#include "support/temp_dir.h"

namespace support {
namespace {

// "type base64" of a public key line, whatever comment follows (keys in PEM
// and PKCS#8 files carry none).
std::string typeAndKey(const std::string& line) {
  std::istringstream in(line);
  std::string type, blob;
  in >> type >> blob;
  return type + " " + blob;
}

struct KeyCase {
  KeyOptions options;
  const char* firstLine;
  const char* publicPrefix;
  bool encryptedPemHeader;
};

TEST(MakeKey, WritesEachTypeAndFormatThatSshKeygenAccepts) {
  const KeyCase cases[] = {
      {{"ed25519", "", KeyFormat::OpenSsh}, "-----BEGIN OPENSSH PRIVATE KEY-----", "ssh-ed25519 ", false},
      {{"ed25519", "pass phrase", KeyFormat::OpenSsh}, "-----BEGIN OPENSSH PRIVATE KEY-----", "ssh-ed25519 ", false},
      {{"rsa", "", KeyFormat::OpenSsh}, "-----BEGIN OPENSSH PRIVATE KEY-----", "ssh-rsa ", false},
      {{"rsa", "", KeyFormat::Pem}, "-----BEGIN RSA PRIVATE KEY-----", "ssh-rsa ", false},
      {{"rsa", "pass phrase", KeyFormat::Pem}, "-----BEGIN RSA PRIVATE KEY-----", "ssh-rsa ", true},
      {{"rsa", "pass phrase", KeyFormat::Pkcs8}, "-----BEGIN ENCRYPTED PRIVATE KEY-----", "ssh-rsa ", false},
      {{"ecdsa", "", KeyFormat::Pem}, "-----BEGIN EC PRIVATE KEY-----", "ecdsa-sha2-nistp256 ", false},
      {{"ecdsa", "", KeyFormat::Pkcs8}, "-----BEGIN PRIVATE KEY-----", "ecdsa-sha2-nistp256 ", false},
      {{"ecdsa", "pass phrase", KeyFormat::OpenSsh}, "-----BEGIN OPENSSH PRIVATE KEY-----", "ecdsa-sha2-nistp256 ",
       false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.type + " " + c.firstLine + (c.options.passphrase.empty() ? " plain" : " encrypted"));
    auto key = MakeKey(dir.path(), c.options);
    ASSERT_FALSE(key.empty());
    std::string text = ReadFile(key);
    EXPECT_EQ(text.substr(0, text.find('\n')), c.firstLine);
    EXPECT_EQ(text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos, c.encryptedPemHeader);
    std::string pub = PublicKeyLine(key);
    EXPECT_EQ(pub.rfind(c.publicPrefix, 0), 0u) << pub;
    EXPECT_EQ(pub.substr(pub.rfind(' ') + 1), "zevrin-test");

    // The private key opens with its passphrase (and only with it) and
    // derives the public key written beside it.
    CommandResult derived = RunCommand({"ssh-keygen", "-y", "-P", c.options.passphrase, "-f", key.string()});
    ASSERT_EQ(derived.exitCode, 0) << derived.err;
    EXPECT_EQ(typeAndKey(derived.out), typeAndKey(pub));
    if (!c.options.passphrase.empty()) {
      EXPECT_NE(RunCommand({"ssh-keygen", "-y", "-P", "wrong words", "-f", key.string()}).exitCode, 0);
    }
    EXPECT_EQ(Fingerprint(key).rfind("SHA256:", 0), 0u);
  }
}

TEST(MakeKey, RefusesEd25519OutsideTheOpenSshFormat) {
  TempDir dir;
  std::filesystem::path key;
  EXPECT_NONFATAL_FAILURE(key = MakeKey(dir.path(), {"ed25519", "", KeyFormat::Pem}), "only in the OpenSSH format");
  EXPECT_TRUE(key.empty());
}

}  // namespace
}  // namespace support
