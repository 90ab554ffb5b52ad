// The keyring cannot be reached, or does not answer: every call, and the
// reachability check, still returns with its fixed sentence within a few
// seconds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "credentials/store.h"
#include "support/temp_dir.h"
#include "support/unix_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

void expectAllFail(credentials::Store& store) {
  struct Call {
    const char* want;
    std::function<common::Status()> run;
  };
  const Call calls[] = {
      {"could not save the secret in the operating system credential store",
       [&] { return store.Set("profile/x/password", "secret"); }},
      {"could not read the operating system credential store",
       [&]() -> common::Status {
         auto r = store.Get("profile/x/password");
         if (r) return common::Ok();
         return r.error();
       }},
      {"could not delete the secret from the operating system credential store",
       [&] { return store.Delete("profile/x/password"); }},
      {"could not read the operating system credential store",
       [&]() -> common::Status {
         auto r = store.Has("profile/x/password");
         if (r) return common::Ok();
         return r.error();
       }},
  };
  for (const Call& c : calls) {
    auto start = Clock::now();
    common::Status s = c.run();
    auto took = Clock::now() - start;
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().Message(), c.want);
    EXPECT_FALSE(credentials::IsNotFound(s.error()));
    EXPECT_LT(took, std::chrono::seconds(8)) << c.want;
  }
  auto start = Clock::now();
  common::Status reachable = credentials::CheckReachable(store);
  auto took = Clock::now() - start;
  ASSERT_FALSE(reachable);
  EXPECT_EQ(reachable.error().Message(), "could not read the operating system credential store");
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST(OSStoreUnreachable, NoBusAtTheAddress) {
  support::TempDir tmp;
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp / "nothing").string()).c_str(), 1);
  auto store = credentials::NewOSStore();
  expectAllFail(*store);
  // The refusals that need no keyring keep their own texts.
  EXPECT_EQ(store->Set("", "x").error().Message(), "credential account is required");
  EXPECT_EQ(store->Set("a", "").error().Message(), "refusing to store an empty secret");
}

TEST(OSStoreUnreachable, NoBusAtAll) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  support::TempDir tmp;
  setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  auto store = credentials::NewOSStore();
  expectAllFail(*store);
}

TEST(OSStoreUnreachable, BusThatNeverAnswers) {
  // A socket that accepts connections (into its queue) and never says a word.
  support::TempDir tmp;
  std::string path = (tmp / "silent").string();
  support::Fd silent = support::BindUnix(path, 16);
  ASSERT_TRUE(silent.valid());
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  auto store = credentials::NewOSStore();
  expectAllFail(*store);
}

}  // namespace
