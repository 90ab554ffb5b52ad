#include "sshclient/test_helpers.h"

#include <sstream>

#include "support/keys.h"

namespace sshclienttest {

support::TempDir* HostKeysTest::keys_ = nullptr;
std::map<std::string, std::string> HostKeysTest::fingerprints_;

void HostKeysTest::SetUpTestSuite() {
  keys_ = new support::TempDir();
  fingerprints_.clear();
  for (auto [name, type] : {std::pair{"ed", "ed25519"}, {"ed2", "ed25519"}, {"rsa", "rsa"}, {"ecdsa", "ecdsa"}}) {
    support::KeyOptions options(type);
    options.name = name;
    if (options.type == "ecdsa") options.bits = 256;
    auto path = support::MakeKey(keys_->path(), options);
    ASSERT_FALSE(path.empty()) << name;
    // Taken once here: the checks compare against it from many threads.
    fingerprints_[name] = support::Fingerprint(path.string() + ".pub");
  }
}

void HostKeysTest::TearDownTestSuite() {
  delete keys_;
  keys_ = nullptr;
  fingerprints_.clear();
}

std::string HostKeysTest::text(const std::string& name) {
  std::istringstream in(support::PublicKeyLine(*keys_ / name));
  std::string type, data;
  in >> type >> data;
  return type + " " + data;
}

sshclient::PublicKey HostKeysTest::key(const std::string& name) {
  std::istringstream in(text(name));
  std::string type, data;
  in >> type >> data;
  auto k = sshclient::ParsePublicKey(type, data);
  EXPECT_TRUE(k);
  return k ? *k : sshclient::PublicKey{};
}

std::string HostKeysTest::keygenFingerprint(const std::string& name) {
  auto it = fingerprints_.find(name);
  EXPECT_NE(it, fingerprints_.end()) << "no suite key " << name;
  return it != fingerprints_.end() ? it->second : std::string();
}

support::CommandResult KeygenFind(const std::string& name, const std::string& file) {
  return support::RunCommand({"ssh-keygen", "-F", name, "-f", file});
}

bool KeygenHash(const std::string& file) {
  support::CommandResult r = support::RunCommand({"ssh-keygen", "-H", "-f", file});
  EXPECT_EQ(r.exitCode, 0) << "ssh-keygen -H: " << r.err;
  return r.exitCode == 0;
}

}  // namespace sshclienttest
