// Temporary files that a lost session leaves on the server: the copy can't
// remove its own once the connection is gone, so they are removed when the
// same profile connects again, and only those the program made.
#include <filesystem>

#include "shim_control.h"
#include "support/fault_proxy.h"
#include "support/files.h"
#include "transfer_fixture.h"

namespace filestest {
namespace {

namespace fs = std::filesystem;

TEST_F(TransferTest, TemporaryFilesOfALostSessionGoWhenTheServerIsBack) {
  ShimControl shim;
  StartServer(ShimControl::Command("--hold WRITE:" + Remote(shim.Flag("write"))));
  auto proxy = support::FaultProxy::Start(sshd->port());
  ASSERT_TRUE(proxy);
  auto config = Config();
  config.Port = proxy->port();
  ASSERT_TRUE(manager->Connect({}, "p1", config));

  const std::string notOurs = ".zevrin-0123456789abcdef.partial";
  MkdirShared("up");
  WriteShared("up/" + notOurs, "another program's copy in progress");
  const fs::path src = Local("src");
  support::WriteFile(src / "big.bin", std::string(1 << 20, 'b'));

  // The upload's temporary file is made, its first WRITE waits; then the
  // connection is cut, so the copy can't remove what it made.
  shim.Raise("write");
  auto batch = manager->Upload({(src / "big.bin").string()}, Remote(Share() / "up"));
  ASSERT_TRUE(batch);
  ASSERT_TRUE(Eventually([&] { return Leftovers(Share() / "up").size() == 2; }));
  proxy->CutAll();
  auto t = WaitEnded(*batch)[0];
  EXPECT_EQ(t.Status, State::Failed);
  shim.Lower("write");
  ASSERT_EQ(Leftovers(Share() / "up").size(), 2u) << "the lost session's temporary file stays until it is back";

  ASSERT_TRUE(manager->Connect({}, "p1", config));
  EXPECT_TRUE(Eventually([&] { return log->Count("removed 1 of 1 leftover temporary files profile p1") == 1; }))
      << ::testing::PrintToString(log->Lines());
  EXPECT_EQ(support::Entries(Share() / "up"), std::vector<std::string>{notOurs});
  EXPECT_FALSE(fs::exists(Share() / "up" / "big.bin"));
}

}  // namespace
}  // namespace filestest
