// Accounts of a test's own: the cases of every credentials test binary share
// one system store (the test world's keyring, or the Wine prefix's Credential
// Manager) and may run at the same time.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/random.h"

namespace credtest {

inline std::string freshAccount(const char* kind = "password") {
  auto id = platform::RandomHex(16);
  EXPECT_TRUE(id);
  return "profile/" + (id ? *id : std::string(32, '0')) + "/" + kind;
}

}  // namespace credtest
