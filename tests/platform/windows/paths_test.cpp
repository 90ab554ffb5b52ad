#include "platform/paths.h"

#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include "fs_fixtures.h"
#include "platform/file.h"
#include "platform/local_fs.h"

namespace {

std::string knownFolder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) out = platform::win::Narrow(path);
  CoTaskMemFree(path);
  return out;
}

std::string env(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v != nullptr ? platform::win::Narrow(v) : "";
}

TEST(WindowsPaths, ConfigFolderIsUnderRoamingAppDataAndTheUsersAlone) {
  const std::string appData = knownFolder(FOLDERID_RoamingAppData);
  ASSERT_FALSE(appData.empty());
  EXPECT_EQ(appData, env(L"APPDATA"));
  const std::string expected = appData + "\\Zevrin\\Connect";
  const bool existed = platform::StatPath(expected).ok();
  auto dir = platform::ConfigDir();
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, expected);
  auto st = platform::StatPath(*dir);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->type, platform::FileType::Directory);
  // Only a folder made here is given the list; one the user arranged stays.
  if (!existed) fstest::ExpectOwnerOnly(*dir, true);
  // Portable code appends with "/".
  ASSERT_TRUE(platform::ReplaceFileAtomic(*dir + "/paths-test.json", "{}", "profiles-", ".tmp"));
  EXPECT_EQ(fstest::Slurp(*dir + "\\paths-test.json"), "{}");
  EXPECT_TRUE(DeleteFileW(fstest::Wide(*dir + "\\paths-test.json").c_str()));

  auto run = platform::RuntimeDir();
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(*run, knownFolder(FOLDERID_LocalAppData) + "\\Zevrin\\Connect\\run");
  fstest::ExpectOwnerOnly(*run, true);
}

// Sets a variable of the process for the scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    const wchar_t* old = _wgetenv(name);
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    SetEnvironmentVariableW(name, value);
    _wputenv_s(name, value != nullptr ? value : L"");
  }
  ~ScopedEnv() {
    SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr);
    _wputenv_s(name_, had_ ? old_.c_str() : L"");
  }

 private:
  const wchar_t* name_;
  std::wstring old_;
  bool had_ = false;
};

TEST(WindowsPaths, WithoutTheVariablesThereIsNoConfigFolderNorKnownHosts) {
  {
    ScopedEnv unset(L"APPDATA", nullptr);
    auto dir = platform::ConfigDir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().Message(), "%AppData% is not defined");
  }
  {
    ScopedEnv unset(L"USERPROFILE", nullptr);
    EXPECT_EQ(platform::UserKnownHosts(), "");
  }
  EXPECT_TRUE(platform::ConfigDir());
  EXPECT_NE(platform::UserKnownHosts(), "");
}

TEST(WindowsPaths, HomeAndKnownHostsFollowTheProfileFolder) {
  const std::string home = platform::HomeDir();
  ASSERT_FALSE(home.empty());
  EXPECT_EQ(home, env(L"USERPROFILE"));
  EXPECT_EQ(home, knownFolder(FOLDERID_Profile));
  EXPECT_EQ(platform::UserKnownHosts(), home + "\\.ssh\\known_hosts");
  EXPECT_EQ(platform::NullDevice(), "NUL");
  // The null device reads as an empty file.
  auto empty = platform::ReadFile(platform::NullDevice());
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(*empty, "");
}

}  // namespace
