#include "platform/instance.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <string>

#include "support/eventually.h"
#include "test_dir.h"

namespace {

TEST(InstanceLock, ASecondHandleSeesTheLockHeldAndReadsTheNote) {
  wintest::TestDir tmp;
  const std::string path = wintest::Utf8(tmp / L"instance.lock");
  auto first = platform::InstanceLock::Take(path);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Held());

  auto second = platform::InstanceLock::Take(path);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(second->Held());
  EXPECT_EQ(second->HolderNote(), "");
  EXPECT_FALSE(second->SetNote("mine"));

  ASSERT_TRUE(first->SetNote("http://127.0.0.1:18080/ a longer note first"));
  ASSERT_TRUE(first->SetNote("http://127.0.0.1:18080/"));
  auto third = platform::InstanceLock::Take(path);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->Held());
  EXPECT_EQ(third->HolderNote(), "http://127.0.0.1:18080/");
  // The note is plain text at the front of the file, readable by anyone
  // while the lock is held.
  std::ifstream in(tmp / L"instance.lock", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "http://127.0.0.1:18080/\n");
}

TEST(InstanceLock, TheLockGoesWithItsHolderAndItsNoteIsCleared) {
  wintest::TestDir tmp;
  const std::string path = wintest::Utf8(tmp / L"instance.lock");
  {
    auto holder = platform::InstanceLock::Take(path);
    ASSERT_TRUE(holder && holder->Held());
    ASSERT_TRUE(holder->SetNote("old address"));
  }
  auto next = platform::InstanceLock::Take(path);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_TRUE(next->Held());
  auto other = platform::InstanceLock::Take(path);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Held());
  EXPECT_EQ(other->HolderNote(), "");
}

// Another process holds the lock: this very test program, started again to
// run only the holder below, which takes the lock, leaves a note and waits
// to be ended. Ending it the hard way must free the lock.
TEST(InstanceLock, AnotherProcessHoldsItUntilItEnds) {
  wintest::TestDir tmp;
  const std::wstring lockPath = (tmp / L"instance.lock").wstring();
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" --gtest_filter=InstanceLockHolder.HoldsUntilKilled";
  ASSERT_TRUE(SetEnvironmentVariableW(L"ZEVRIN_TEST_LOCK", lockPath.c_str()));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"ZEVRIN_TEST_LOCK", nullptr);
  ASSERT_TRUE(started);
  CloseHandle(pi.hThread);

  // Only read the file until the holder's note is there: a Take meanwhile
  // could win the lock before the other process does.
  const auto lockFile = tmp / L"instance.lock";
  auto noteWritten = [&] {
    std::ifstream in(lockFile, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text == "held by the other process\n";
  };
  EXPECT_TRUE(support::Eventually(noteWritten));
  const std::string path = wintest::Utf8(lockFile);
  auto lock = platform::InstanceLock::Take(path);
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_FALSE(lock->Held());
  EXPECT_EQ(lock->HolderNote(), "held by the other process");
  lock = platform::InstanceLock::Take(path);  // the handle is closed at once

  TerminateProcess(pi.hProcess, 9);
  WaitForSingleObject(pi.hProcess, 30000);
  CloseHandle(pi.hProcess);
  auto after = platform::InstanceLock::Take(path);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Held());
}

TEST(InstanceLockHolder, HoldsUntilKilled) {
  wchar_t path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"ZEVRIN_TEST_LOCK", path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) GTEST_SKIP() << "run by AnotherProcessHoldsItUntilItEnds only";
  auto lock = platform::InstanceLock::Take(wintest::Utf8(std::filesystem::path(path)));
  ASSERT_TRUE(lock && lock->Held());
  ASSERT_TRUE(lock->SetNote("held by the other process"));
  Sleep(60000);
}

}  // namespace
