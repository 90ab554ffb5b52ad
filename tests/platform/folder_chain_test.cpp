#include "platform/folder_chain.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Each case is checked below root, a folder holding a/b/c, a file f, a
// link a/b/out to a folder outside (which holds c), and a link top to a.
TEST(CheckFolderChain, FindsALinkAtAnyDepthAndFollowsNone) {
  support::TempDir tmp;
  const fs::path root = tmp / "root", outside = tmp / "outside";
  fs::create_directories(root / "a" / "b" / "c");
  fs::create_directories(outside / "c");
  support::WriteFile(root / "f", "f");
  fs::create_directory_symlink(outside, root / "a" / "b" / "out");
  fs::create_directory_symlink(root / "a", root / "top");
  fs::create_directory_symlink(root, tmp / "chosen");

  struct Case {
    const char* rel;
    bool link;  // fails with LinkInPathError
    bool ok;
  } cases[] = {
      {"a/b/c", false, true},      {"a/b/out", true, false},  {"a/b/out/c", true, false},
      {"top", true, false},        {"top/b/c", true, false},  {"a/missing/x", false, true},
      {"f/x", false, true},        {"", false, true},         {"a/../top/b", false, false},
  };
  for (const auto& c : cases) {
    auto s = platform::CheckFolderChain(root.string(), c.rel);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.rel << (s ? "" : ": " + s.error().Message());
    EXPECT_EQ(!s && s.error().Is<platform::LinkInPathError>(), c.link) << c.rel;
  }
  // The root is the user's choice and may itself be a link.
  EXPECT_TRUE(platform::CheckFolderChain((tmp / "chosen").string(), "a/b/c"));
  EXPECT_TRUE(platform::CheckFolderChain((tmp / "chosen").string(), "a/b/out").error().Is<platform::LinkInPathError>());
}

}  // namespace
