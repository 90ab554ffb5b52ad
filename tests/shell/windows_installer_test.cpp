// The Windows installer (scripts/windows --package) under Wine: a silent
// per-user install puts the program and its Start menu entry in place and
// registers an uninstaller, which removes the program again and leaves the
// user's profiles. Skipped when there is no installer or no Wine.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/eventually.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "wine_world.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kUninstallKey[] = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\ZevrinConnect)";

TEST(WindowsInstaller, InstallsPerUserAndTheUninstallerLeavesTheProfiles) {
  const fs::path installer = shelltest::WindowsBuild() / ("zevrin-connect-setup-" ZEVRIN_VERSION ".exe");
  if (std::string why = shelltest::WineSkipReason(installer); !why.empty()) GTEST_SKIP() << why;
  auto world = shelltest::WineWorld::Create();
  ASSERT_TRUE(world);

  // The user's profiles from an earlier install, which nothing here may touch.
  const fs::path profiles = world->AppData() / "Zevrin" / "Connect" / "profiles.json";
  fs::create_directories(profiles.parent_path());
  const std::string saved = R"({"profiles": [{"id": "0123456789abcdef0123456789abcdef", "name": "Kept"}]})";
  support::WriteFile(profiles, saved);

  // No administrator: the install goes into the user's own folders.
  support::CommandResult install = world->Run({shelltest::WineWorld::WindowsPath(installer), "/S"});
  ASSERT_EQ(install.exitCode, 0);
  const fs::path folder = world->LocalAppData() / "Programs" / "Zevrin Connect";
  const fs::path program = folder / "zevrin-connect.exe";
  const fs::path uninstaller = folder / "uninstall.exe";
  const fs::path entry = world->AppData() / "Microsoft/Windows/Start Menu/Programs/Zevrin Connect.lnk";
  EXPECT_TRUE(fs::exists(program));
  EXPECT_TRUE(fs::exists(uninstaller));
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(fs::file_size(program), fs::file_size(shelltest::WindowsBuild() / "zevrin-connect.exe"));

  // The installed program runs and is the version the installer names.
  support::CommandResult version = world->Run({shelltest::WineWorld::WindowsPath(program), "--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.substr(0, version.out.find_first_of("\r\n")), "zevrin-connect " ZEVRIN_VERSION);

  // Apps & features lists it with the uninstaller to run.
  support::CommandResult listed = world->Run({"reg", "query", kUninstallKey});
  ASSERT_EQ(listed.exitCode, 0);
  for (const std::string& value :
       {std::string("DisplayName    REG_SZ    Zevrin Connect"), std::string("DisplayVersion    REG_SZ    " ZEVRIN_VERSION),
        std::string("UninstallString    REG_SZ    \"") + "C:\\users\\" + world->UserDir().filename().string() +
            "\\AppData\\Local\\Programs\\Zevrin Connect\\uninstall.exe\""}) {
    EXPECT_NE(listed.out.find(value), std::string::npos) << value << "\n" << listed.out;
  }

  // The uninstaller copies itself away and returns at once; what it removes
  // goes a moment later.
  support::CommandResult removed = world->Run({shelltest::WineWorld::WindowsPath(uninstaller), "/S"});
  EXPECT_EQ(removed.exitCode, 0);
  EXPECT_TRUE(support::Eventually([&] { return !fs::exists(folder); }, 60s)) << folder;
  EXPECT_TRUE(support::Eventually([&] { return !fs::exists(entry); }, 60s)) << entry;
  EXPECT_TRUE(support::Eventually([&] { return world->Run({"reg", "query", kUninstallKey}).exitCode != 0; }, 60s));
  ASSERT_TRUE(fs::exists(profiles));
  EXPECT_EQ(support::ReadFile(profiles), saved);
}

}  // namespace
