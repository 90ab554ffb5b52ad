// Loading private key files as the connect flow does, against files made by
// OpenSSH's ssh-keygen and damaged ones: every file ends in a usable key or a
// typed error, and a damaged file costs no memory (LeakSanitizer watches).
#include "sshclient/private_key.h"

#include <gtest/gtest.h>

#include <string>

#include "sshclient/errors.h"
#include "sshclient/public_key.h"
#include "support/keys.h"
#include "support/temp_dir.h"

namespace sshclient {
namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----\n";

// Unencrypted OpenSSH key files found by the fuzz target. In the first the
// private section names the type "ssh-ed2551:"; in the second, framed with a
// tab and a vertical tab, the magic ends in 0x02 instead of its NUL (libssh
// compares only the letters) and the private section names "osh-ed25519";
// the third holds the second after other text, where libssh still finds it.
// libssh knows none of these types.
constexpr std::string_view kFound[] = {
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "QyNTUxOQAAACARdCr/5pxTRZy/w3/vZZrXN2o0ptlgsX4ly7pufGXMNwAAAJCvrDtbr6w7\n"
    "WwAAAAtzc2gtZWQyNTUxOly7pufGXMNwAAAJCvrDtbr6w7\n"
    "WwAAAAtzc2gtZWQyNTUxOQAAACARdCr/5pxTRZy/w3/vZZrXN2oEQEMw9w/YOl8PLjD3etPhF0Kv/mnFNFnL/Df+9lmtc3\n"
    "ajSm2WCxfiXLum58Zcw3AAAADHNlZWQgZWQyNTUxOQE=\n"
    "-----END OPENSSH PRIVATE KEY-----\n",
    "-----BEGIN OPENSSH PRIVATE KEY-----\tb3BlbnNzaC1rZXktdjECAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "QyNTUxOQAAACARdCr/5pxTRZy/w3/vZZrXN2o0ptlgsX4ly7pufGXMNwAAAJCvrDtbr6w7\n"
    "WwAAAAtvc2gtZWQyNTUxOQAAACARdCr/5pxTRZy/w3/vZZrXN2o0ptlgsX4ly7pufGXMNw\n"
    "AAAEBcA+cJ3XgZw+Jhvy2FGlmYxEQEMw9w/YOl8PLjD3etPhF0Kv/mnFNFnL/Df+9lmtc3\n"
    "ajSm2WCxfiXLum58Zcw3AAAADHNlZWQgZWQyNTUxOQE=\v-----END OPENSSH PRIVATE KEY-----\n",
    "-----\n"
    "b3Blb-----END OPENSSH PRIVATE-----BEGIN OPENSSH PRIVATE KEY-----\tb3BlbnNzaC1rZXktdjECAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "QyNTUxOQAAACARdCr/5pxTRZy/w3/vZZrXN2o0ptlgsX4ly7pufGXMNwAAAJCvrDtbr6w7\n"
    "WwAAAAtvc2gtZWQyNTUxOQAAACARdCr/5pxTRZy/w3/vZZrXN2o0ptlgsX4ly7pufGXMNw\n"
    "AAAEBcA+cJ3XgZw+Jhvy2FGlmYxEQEMw9w/YOl8PLjD3etPhF0Kv/mnFNFnL/Df+9lmtc3\n"
    "ajSm2WCxfiXLum58Zcw3AAAADHNlZWQgZWQyNTUxOQE=\v-----END OPENSSH PRIVATE KEY-----\n",
};

// The key file text with the last letter of the key type in its private
// section changed, so the public half still reads as the real type.
std::string withPrivateTypeAltered(const std::string& file, const std::string& type) {
  std::string body;
  for (char c : file.substr(kBegin.size(), file.size() - kBegin.size() - kEnd.size())) {
    if (c != '\n') body += c;
  }
  auto bytes = Base64Decode(body);
  if (!bytes) return "";
  std::string container(bytes->begin(), bytes->end());
  size_t at = container.rfind(type);
  if (at == std::string::npos) return "";
  container[at + type.size() - 1] ^= 0x01;
  std::string encoded = Base64Encode(std::vector<std::uint8_t>(container.begin(), container.end()));
  std::string out(kBegin);
  for (size_t i = 0; i < encoded.size(); i += 70) out += encoded.substr(i, 70) + "\n";
  return out + std::string(kEnd);
}

void expectKeyInvalid(const common::Result<KeyPtr>& key) {
  ASSERT_FALSE(key);
  const auto* auth = key.error().Find<AuthError>();
  ASSERT_NE(auth, nullptr) << key.error().Message();
  EXPECT_EQ(auth->kind, authkind::KeyInvalid);
  EXPECT_EQ(key.error().Message(), "could not parse the private key");
}

TEST(PrivateKeyFile, DamagedOpenSSHKeyIsRefusedWithoutALeak) {
  support::TempDir dir;
  for (std::string_view found : kFound) {
    support::WriteFile(dir / "found", std::string(found));
    expectKeyInvalid(SignerFromFile((dir / "found").string(), ""));
  }

  struct Case {
    const char* keygenType;
    const char* type;
  };
  for (const Case& c : {Case{"ed25519", "ssh-ed25519"}, Case{"ecdsa", "ecdsa-sha2-nistp256"}, Case{"rsa", "ssh-rsa"}}) {
    SCOPED_TRACE(c.keygenType);
    support::KeyOptions options(c.keygenType);
    if (options.type == "rsa") options.bits = 1024;
    auto path = support::MakeKey(dir.path(), options);
    ASSERT_FALSE(path.empty());
    auto intact = SignerFromFile(path.string(), "");
    ASSERT_TRUE(intact) << intact.error().Message();
    // libssh finds the key after other text too, and so must the checks.
    auto prefixedPath = dir / (std::string(c.keygenType) + "-prefixed");
    support::WriteFile(prefixedPath, "a note above the key\n" + support::ReadFile(path));
    auto prefixed = SignerFromFile(prefixedPath.string(), "");
    ASSERT_TRUE(prefixed) << prefixed.error().Message();

    std::string altered = withPrivateTypeAltered(support::ReadFile(path), c.type);
    ASSERT_FALSE(altered.empty());
    auto alteredPath = dir / (std::string(c.keygenType) + "-altered");
    support::WriteFile(alteredPath, altered);
    expectKeyInvalid(SignerFromFile(alteredPath.string(), ""));
  }
}

}  // namespace
}  // namespace sshclient
