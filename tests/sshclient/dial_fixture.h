// The fixture of the dial tests: a real sshd, a key it takes, and host key
// stores that know the server by one key type.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sshclient/config.h"
#include "sshclient/host_key_store.h"
#include "support/key_login.h"
#include "support/keys.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace sshclienttest {

namespace fs = std::filesystem;
using sshclient::Config;

// A key that logs in to sshd, and configs that use it.
class DialTest : public ::testing::Test {
 protected:
  void start(support::SshdOptions options = {}) {
    sshd = support::Sshd::Start(std::move(options));
    ASSERT_TRUE(sshd);
    key = support::MakeKey(keys.path());
    ASSERT_TRUE(sshd->AuthorizeKey(key));
  }

  Config config() const { return support::KeyLoginConfig(*sshd, key); }

  // A store whose own file holds the server's key of one type only.
  std::shared_ptr<sshclient::HostKeyStore> storeKnowing(const std::string& type,
                                                        std::vector<std::string> extra = {}) {
    std::string path = (keys / "store/known_hosts").string();
    auto store = sshclient::NewHostKeyStore(path, extra);
    EXPECT_TRUE(store) << store.error().Message();
    if (!store) return nullptr;
    support::WriteFile(path, sshd->KnownHostsLine(type) + "\n");
    return *store;
  }

  support::TempDir keys;
  std::unique_ptr<support::Sshd> sshd;
  fs::path key;
};

}  // namespace sshclienttest
