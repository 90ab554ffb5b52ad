// Shared pieces of the host-key tests: key pairs made by ssh-keygen once per
// suite, and ssh-keygen's own reading of a known_hosts file to hold the
// program's matching against.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "sshclient/public_key.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace sshclienttest {

// A fixture whose suite shares four key pairs: "ed" and "ed2" (ed25519),
// "rsa" (2048 bits) and "ecdsa" (P-256). ssh-keygen is slow for RSA, so the
// keys are made once per suite rather than once per test.
class HostKeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  // "type base64" of a suite key, the way a known_hosts line carries it.
  static std::string text(const std::string& name);
  // The suite key as the SSH client hands it to a host-key check.
  static sshclient::PublicKey key(const std::string& name);
  // The key's fingerprint as ssh-keygen prints it.
  static std::string keygenFingerprint(const std::string& name);

 private:
  static support::TempDir* keys_;
  static std::map<std::string, std::string> fingerprints_;
};

// ssh-keygen -F looking name up in a known_hosts file: exit code 0 when a
// line matches, 1 when none does; out holds the lines it found.
support::CommandResult KeygenFind(const std::string& name, const std::string& file);

// Hashes the host names of a known_hosts file in place, as ssh-keygen -H
// does for a user; false when ssh-keygen fails.
bool KeygenHash(const std::string& file);

}  // namespace sshclienttest
