// The fixture shared by the client tests: a real sshd that takes a fresh
// key, configs that reach it (directly or through a port in front of it),
// and small stream helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "sshclient/client.h"
#include "sshclient/config.h"
#include "support/key_login.h"
#include "support/keys.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace sshclienttest {

using namespace std::chrono_literals;
using sshclient::Config;

inline sshclient::HostKeyCallback acceptAny() {
  return [](const std::string&, const std::string&, const sshclient::PublicKey&) { return common::Ok(); };
}

inline std::string readAll(sshclient::Stream& s) {
  std::string out;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = s.Read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

class SshClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd = support::Sshd::Start();
    ASSERT_TRUE(sshd);
    key = support::MakeKey(keys.path());
    ASSERT_TRUE(sshd->AuthorizeKey(key));
  }

  Config keyConfig(int port = 0) const { return support::KeyLoginConfig(*sshd, key, port); }

  std::shared_ptr<sshclient::Client> connect() {
    auto c = sshclient::Dial({}, keyConfig());
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? *c : nullptr;
  }

  support::TempDir keys;
  std::unique_ptr<support::Sshd> sshd;
  std::filesystem::path key;
};

}  // namespace sshclienttest
