// The file session after a lost connection, against a real sshd behind the
// fault proxy: the next call on the remote side reopens it by itself when
// the profile needs nothing from the user, and lists the folder the user was
// in; a key whose passphrase was typed and not saved makes that call say the
// connection was lost instead; a session the user closed stays closed; a
// wake-up has the session check its link at once.
#include <gtest/gtest.h>

#include "connectapp/core.h"
#include "platform/system_events.h"
#include "core_fixture.h"
#include "support/eventually.h"
#include "support/fault_proxy.h"
#include "support/keys.h"
#include "support/net.h"
#include "support/sshd.h"

namespace {

using namespace std::chrono_literals;
using support::Eventually;

constexpr const char* kLost = "The connection to the server was lost. Connect again.";

class FilesReopenTest : public coretest::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    sshd = support::Sshd::Start();
    ASSERT_TRUE(sshd);
    proxy = support::FaultProxy::Start(sshd->port());
    ASSERT_TRUE(proxy);
  }

  profiles::Profile server(const std::filesystem::path& key, const connectapp::SecretInput& secrets = {}) {
    EXPECT_TRUE(sshd->AuthorizeKey(key));
    profiles::Profile p{.Name = "files", .Type = "backup", .SSHHost = "127.0.0.1", .SSHPort = proxy->port(),
                        .Username = sshd->user(), .AuthMethod = "privatekey", .PrivateKeyPath = key.string(),
                        .RemoteHost = "127.0.0.1", .RemotePort = 8080, .LocalPort = support::FindFreePort(),
                        .ConnectTimeoutSec = 15, .MaxReconnects = 5};
    return saved(p, secrets);
  }

  // Opens the file session, approving the server's key first; its home.
  std::string open(const std::string& id, const connectapp::SecretInput& input = {}) {
    auto r = core->FilesConnect(id, input);
    EXPECT_TRUE(r && r->NeedsHostApproval) << (r ? r->Message : r.error().Message());
    if (!r) return "";
    EXPECT_TRUE(core->ApproveHostKey(id, r->Fingerprint));
    r = core->FilesConnect(id, input);
    EXPECT_TRUE(r && r->OK) << (r ? r->Message : r.error().Message());
    return r && r->OK ? r->RemotePath : "";
  }

  void loseTheLink() {
    proxy->CutAll();
    EXPECT_TRUE(Eventually([&] { return !core->FilesState().Connected; }, 30s));
  }

  std::unique_ptr<support::Sshd> sshd;
  std::unique_ptr<support::FaultProxy> proxy;
  support::TempDir keys;
};

TEST_F(FilesReopenTest, TheNextRemoteCallReopensALostSessionThatNeedsNothingFromTheUser) {
  const profiles::Profile p = server(support::MakeKey(keys.path()));
  const std::string home = open(p.ID);
  ASSERT_FALSE(home.empty());
  // The login user's home is shared with other tests: a name of this run.
  const std::string name = "kept-" + std::to_string(support::FindFreePort());
  ASSERT_TRUE(core->CreateRemoteFolder(home, name));
  const std::string where = home + "/" + name;
  ASSERT_TRUE(core->ListRemoteFiles(where));

  loseTheLink();
  auto listing = core->ListRemoteFiles(where);
  ASSERT_TRUE(listing) << listing.error().Message();
  EXPECT_EQ(listing->Path, where);
  EXPECT_TRUE(core->FilesState().Connected);
  EXPECT_EQ(core->FilesState().ProfileID, p.ID);
  EXPECT_EQ(log->Count("reopening sftp for profile " + p.ID + " after a lost connection"), 1u);

  ASSERT_TRUE(core->DeleteRemoteFiles({where}));

  // Closed by the user, it stays closed.
  ASSERT_TRUE(core->FilesDisconnect());
  EXPECT_FALSE(core->ListRemoteFiles(where));
  EXPECT_FALSE(core->FilesState().Connected);
}

// The keepalive period is 30 s: only the wake-up's check finds the frozen
// link this soon. The application's own subscription hands the event on.
TEST_F(FilesReopenTest, AWakeUpFindsAFrozenLinkWithinSecondsAndTheNextCallReopens) {
  const profiles::Profile p = server(support::MakeKey(keys.path()));
  const std::string home = open(p.ID);
  ASSERT_FALSE(home.empty());
  proxy->Freeze();
  const auto woke = std::chrono::steady_clock::now();
  platform::InjectSystemEvent(platform::SystemEvent::Woke);
  ASSERT_TRUE(Eventually([&] { return !core->FilesState().Connected; }, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - woke, 9s);
  EXPECT_EQ(log->Count("system: woke from sleep"), 1u);
  proxy->Pass();
  EXPECT_TRUE(core->ListRemoteFiles(home));
}

TEST_F(FilesReopenTest, ALostSessionWhosePassphraseWasNotSavedIsLeftToTheUser) {
  const profiles::Profile p = server(support::MakeKey(keys.path(), {"ed25519", "typed only"}));
  const std::string home = open(p.ID, {.Passphrase = "typed only"});
  ASSERT_FALSE(home.empty());

  loseTheLink();
  auto listing = core->ListRemoteFiles(home);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().Message(), kLost);
  EXPECT_FALSE(core->FilesState().Connected);
  // Connecting as usual, with the passphrase, works.
  auto r = core->FilesConnect(p.ID, {.Passphrase = "typed only"});
  ASSERT_TRUE(r && r->OK) << (r ? r->Message : r.error().Message());
  EXPECT_TRUE(core->ListRemoteFiles(home));
}

}  // namespace
