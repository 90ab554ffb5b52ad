// The dial reads no known_hosts file of the system's: checked in a child
// process with a mount namespace of its own, which only Linux has, so this
// file stays out of the Windows build.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "sshclient/client.h"
#include "sshclient/dial_fixture.h"
#include "sshclient/errors.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using sshclient::Config;
using sshclienttest::DialTest;

// libssh finds the user's files through the password database, not $HOME,
// and also reads /etc/ssh/ssh_known_hosts. A child process with a mount
// namespace of its own puts decoys there without touching the real files;
// where namespaces are not allowed the test skips.
TEST_F(DialTest, KnownHostsFilesOfTheSystemPlayNoPart) {
  start({.hostKeyTypes = {"ed25519", "rsa"}});
  auto store = storeKnowing("ed25519");
  ASSERT_TRUE(store);
  auto forDial = store->ForDial();
  ASSERT_TRUE(forDial) << forDial.error().Message();
  Config cfg = config();
  cfg.HostKeyCheck = forDial->check;
  cfg.KnownKeyTypes = forDial->keyTypes;

  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string pwHome = pw->pw_dir;
  const fs::path fakeHome = keys / "pwhome";
  const fs::path fakeEtc = keys / "etcssh";
  const std::string decoy = sshd->KnownHostsLine("rsa") + "\n";
  fs::create_directories(fakeHome / ".ssh");
  fs::create_directories(fakeEtc);
  support::WriteFile(fakeHome / ".ssh/known_hosts", decoy);
  support::WriteFile(fakeEtc / "ssh_known_hosts", decoy);

  constexpr int kSkip = 77;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe habits matter little here: the child ends with
    // _exit and never returns into the test runner.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(fakeHome.c_str(), pwHome.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(fakeEtc.c_str(), "/etc/ssh", nullptr, MS_BIND, nullptr) != 0) {
      _exit(kSkip);
    }
    auto client = sshclient::Dial({}, cfg);
    if (!client) _exit(client.error().Is<sshclient::HostKeyError>() ? 1 : 2);
    (void)(*client)->Close();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no mount namespace for decoy known_hosts files";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: refused as a host key, 2: another failure";
}

}  // namespace
