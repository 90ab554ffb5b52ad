// Dialling against a real sshd: which host key the server is asked for, the
// name lookup under the dial's time limit and token, and the identification
// string the server sees.
#include <gtest/gtest.h>

#include <libssh/libssh.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/net.h"
#include "platform/paths.h"
#include "sshclient/client.h"
#include "sshclient/errors.h"
#include "sshclient/host_key_order.h"
#include "sshclient/host_key_store.h"
#include "sshclient/dial_fixture.h"
#include "support/key_login.h"
#include "support/keys.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sshclient::Config;
using sshclienttest::DialTest;


TEST(HostKeyAlgorithms, PutsTheKnownKeyTypesFirst) {
  const std::string defaults =
      "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,sk-ssh-ed25519@openssh.com,"
      "sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256";
  struct Case {
    std::vector<std::string> known;
    std::string want;
  };
  const Case cases[] = {
      {{}, defaults},
      {{"ssh-ed25519"}, defaults},
      {{"ssh-rsa"},
       "rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
       "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com"},
      // The defaults' order, not the file's, decides among known types.
      {{"ssh-rsa", "ecdsa-sha2-nistp256"},
       "ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,"
       "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com"},
      {{"sk-ssh-ed25519@openssh.com"},
       "sk-ssh-ed25519@openssh.com,ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
       "sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256"},
      // Types the library does not offer by default change nothing.
      {{"ssh-dss", "rsa-sha2-512"}, defaults},
  };
  for (const Case& c : cases) {
    std::string known;
    for (const auto& k : c.known) known += k + " ";
    EXPECT_EQ(sshclient::HostKeyAlgorithms(c.known), c.want) << known;
  }
}

// sshd offers ed25519 and RSA host keys; libssh asks for ed25519 unless told
// otherwise. A store that holds only the server's RSA key must still get to
// see that key, whatever the user's OpenSSH file says.
TEST_F(DialTest, ServerPresentsTheKeyTypeTheStoreHolds) {
  start({.hostKeyTypes = {"ed25519", "rsa"}});
  // A decoy in the user's home ($HOME, %USERPROFILE% on Windows); libssh
  // must read neither it nor the files it finds through the password database.
  const std::string home = platform::HomeDir();
  ASSERT_FALSE(home.empty());
  fs::create_directories(fs::path(home) / ".ssh");
  support::WriteFile(fs::path(home) / ".ssh/known_hosts", sshd->KnownHostsLine("ed25519") + "\n");

  auto store = storeKnowing("rsa");
  ASSERT_TRUE(store);
  auto forDial = store->ForDial();
  ASSERT_TRUE(forDial) << forDial.error().Message();
  Config cfg = config();
  cfg.HostKeyCheck = forDial->check;
  cfg.KnownKeyTypes = forDial->keyTypes;
  auto client = sshclient::Dial({}, cfg);
  ASSERT_TRUE(client) << client.error().Message();
  (void)(*client)->Close();

  // Without the key types the server presents its ed25519 key, which the
  // store rightly calls changed: the order is what made the difference.
  cfg.KnownKeyTypes = nullptr;
  auto refused = sshclient::Dial({}, cfg);
  ASSERT_FALSE(refused);
  const auto* hk = refused.error().Find<sshclient::HostKeyError>();
  ASSERT_NE(hk, nullptr) << refused.error().Message();
  EXPECT_EQ(hk->kind, sshclient::hostkind::Changed);
  EXPECT_EQ(hk->keyType, "ssh-ed25519");
}

// Holds every name lookup until released, as a resolver that does not answer
// would; literal addresses must never get here. The lookup threads are
// detached and may wake after the test has moved on, so what they touch is
// shared with them rather than owned by this object.
class HeldLookups {
 public:
  HeldLookups() : s_(std::make_shared<State>()) {
    platform::SetLookupHookForTesting([s = s_](const std::string& host) {
      std::unique_lock<std::mutex> lk(s->mu);
      s->hosts.push_back(host);
      s->cv.notify_all();
      s->cv.wait(lk, [&] { return s->released; });
    });
  }
  ~HeldLookups() {
    platform::SetLookupHookForTesting({});
    Release();
  }
  void Release() {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->released = true;
    s_->cv.notify_all();
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lk(s_->mu);
    return s_->cv.wait_for(lk, 10s, [&] { return !s_->hosts.empty(); });
  }
  std::vector<std::string> Hosts() {
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->hosts;
  }
  bool Released() {
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->released;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> hosts;
    bool released = false;
  };
  std::shared_ptr<State> s_;
};

TEST(ConnectTCP, NameLookupEndsWithTheTokenAndTheTimeLimit) {
  HeldLookups held;
  {
    auto [token, cancel] = common::WithCancel({});
    std::thread canceller([&, c = cancel] {
      if (held.WaitEntered()) c();
    });
    auto r = platform::ConnectTCP(token, "localhost", 9, 30s);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is<common::CancelledError>()) << r.error().Message();
    EXPECT_FALSE(held.Released());
  }
  {
    auto r = platform::ConnectTCP({}, "localhost", 9, 200ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "lookup localhost: i/o timeout");
    const auto* en = r.error().Find<common::ErrnoError>();
    ASSERT_NE(en, nullptr);
    EXPECT_EQ(en->code, ETIMEDOUT);
    EXPECT_FALSE(held.Released());
  }
  EXPECT_EQ(held.Hosts(), (std::vector<std::string>{"localhost", "localhost"}));
}

TEST_F(DialTest, LiteralAddressesAreNeverLookedUp) {
  start();
  HeldLookups held;
  auto client = sshclient::Dial({}, config());
  ASSERT_TRUE(client) << client.error().Message();
  (void)(*client)->Close();
  EXPECT_TRUE(held.Hosts().empty());
}

TEST_F(DialTest, StopDoesNotWaitForASlowResolver) {
  start();
  Config cfg = config();
  cfg.Host = "localhost";
  {
    HeldLookups held;
    auto [token, cancel] = common::WithCancel({});
    std::thread canceller([&, c = cancel] {
      if (held.WaitEntered()) c();
    });
    auto r = sshclient::Dial(token, cfg);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is<common::CancelledError>()) << r.error().Message();
    EXPECT_FALSE(held.Released());

    cfg.Timeout = 300ms;
    auto late = sshclient::Dial({}, cfg);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Message(),
              "connect to SSH server localhost:" + std::to_string(sshd->port()) + ": lookup localhost: i/o timeout");
  }
  // Once lookups answer again the name works as before.
  cfg.Timeout = 10s;
  auto client = sshclient::Dial({}, cfg);
  ASSERT_TRUE(client) << client.error().Message();
  (void)(*client)->Close();
}

// libssh 0.10 and 0.11 always send their own identification string; the
// design's "SSH-2.0-Zevrin-Connect_1.0" cannot be set (docs/known-differences.md).
// This pins what the server really sees, so a library that changes it is
// noticed.
TEST_F(DialTest, ServerSeesTheLibrarysIdentificationString) {
  start({.extraConfig = {"LogLevel DEBUG"}});
  auto client = sshclient::Dial({}, config());
  ASSERT_TRUE(client) << client.error().Message();
  (void)(*client)->Close();

  // ssh_version gives "0.10.6/openssl/zlib"; the identification carries
  // the number only.
  std::string version = ssh_version(0);
  version = version.substr(0, version.find('/'));
  std::smatch m;
  std::string log = sshd->LogText();
  static const std::regex logged("remote software version (\\S+)");
  ASSERT_TRUE(std::regex_search(log, m, logged)) << log;
  EXPECT_EQ(m[1].str(), "libssh_" + version);
  EXPECT_EQ(std::string(ssh_version(0)).rfind("0.10.", 0), 0u) << "a new libssh: check whether it can now send "
                                                                  "SSH-2.0-Zevrin-Connect_1.0";
}

}  // namespace
