/*
 * Checks where the settings folder and the user's known_hosts file are placed, driven by
 * XDG_CONFIG_HOME and HOME. Both lookups follow the environment as it is at the time of the call,
 * so the tests change it between calls. ConfigDir also creates the folder, while UserKnownHosts
 * just builds a path.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using support::ModeOf;

TEST(ConfigDir, UsesXDGConfigHomeThenHome) {
  support::TempDir tmp;
  setenv("XDG_CONFIG_HOME", (tmp / "xdg").c_str(), 1);
  setenv("HOME", (tmp / "home").c_str(), 1);
  auto dir = platform::ConfigDir();
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, (tmp / "xdg" / "Zevrin" / "Connect").string());
  EXPECT_EQ(ModeOf(*dir), 0700u);
  EXPECT_EQ(ModeOf(tmp / "xdg" / "Zevrin"), 0700u);

  // A relative XDG_CONFIG_HOME is not a valid base folder.
  for (const char* xdg : {"", "relative/dir"}) {
    setenv("XDG_CONFIG_HOME", xdg, 1);
    dir = platform::ConfigDir();
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_EQ(*dir, (tmp / "home" / ".config" / "Zevrin" / "Connect").string());
    EXPECT_TRUE(fs::is_directory(*dir));
  }
  unsetenv("XDG_CONFIG_HOME");
  // The slash at the end of HOME must not end up doubled in the result.
  setenv("HOME", (tmp.path().string() + "/home2/").c_str(), 1);
  dir = platform::ConfigDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, (tmp / "home2" / ".config" / "Zevrin" / "Connect").string());
}

TEST(ConfigDir, FailsWithoutABaseFolder) {
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  auto dir = platform::ConfigDir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "neither XDG_CONFIG_HOME nor HOME is defined");

  support::TempDir tmp;
  support::WriteFile(tmp / "file", "x");
  // The path is absolute and so accepted as the base; the failure comes later, when the folder
  // below it is made.
  setenv("XDG_CONFIG_HOME", (tmp / "file").c_str(), 1);
  dir = platform::ConfigDir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "mkdir " + (tmp / "file").string() + ": Not a directory");
}

TEST(UserKnownHosts, FollowsHome) {
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(platform::UserKnownHosts(), "/home/someone/.ssh/known_hosts");
  setenv("HOME", "", 1);
  // An empty HOME yields no path at all, rather than one starting at the root folder.
  EXPECT_EQ(platform::UserKnownHosts(), "");
  unsetenv("HOME");
  EXPECT_EQ(platform::UserKnownHosts(), "");
}

}  // namespace
