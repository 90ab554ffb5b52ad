// A final rename that fails, through the rename() this test binary puts in
// front of the C library's (rename_fault.cpp). On Windows the store replaces
// its file through the platform's MoveFileExW, which no such stand-in can
// reach, so this file is built on Linux only.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "profiles/rename_fault.h"
#include "profiles/store.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using profiles::Profile;
using profiles::Store;
using support::Entries;
using support::ReadFile;

std::unique_ptr<Store> open(const fs::path& p) {
  auto s = Store::Open(p.string());
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

Profile agentProfile(std::string name) {
  Profile p;
  p.Name = std::move(name);
  p.Type = "backup";
  p.SSHHost = "ssh.example.com";
  p.Username = "admin";
  p.AuthMethod = "agent";
  return p;
}

TEST(Store, FailedFinalRenameKeepsOldFileAndLeavesNoTemporary) {
  support::TempDir tmp;
  fs::path path = tmp / "profiles.json";
  auto store = open(path);
  ASSERT_TRUE(store);
  auto first = store->Save(agentProfile("first"));
  ASSERT_TRUE(first);
  const std::string before = ReadFile(path);

  testfault::FailRenamesOnto(path.string());
  auto second = store->Save(agentProfile("second"));
  testfault::StopFailingRenames();
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("Input/output error"), std::string::npos) << second.error().Message();
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{"profiles.json"});
  // The list in memory keeps the change, and the next write stores it.
  EXPECT_EQ(store->List().size(), 2u);
  ASSERT_TRUE(store->Save(*store->Get(first->ID)));
  auto reread = open(path);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->List().size(), 2u);
}

}  // namespace
