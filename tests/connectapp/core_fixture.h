// A Core over real files in a temporary folder and the test world's real
// keyring, with a log that keeps its lines for the test to read.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "connectapp/core.h"
#include "support/temp_dir.h"

namespace coretest {

// Gives a test its own Core over a temporary folder, plus doubles that record what the Core does.
// SetUp calls open with the platform's secret store, and a test may call open again with another
// one: that builds a new Core over the same folder, log and list of opened addresses. Log lines
// and addresses are added under a mutex, and Lines hands out a copy, so a test can read the log
// while other threads write. ScriptedStore passes calls through to an inner store and notes what
// went by.
class RecordingLog final : public common::Logger {
 public:
  void Log(std::string_view message) override {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(message);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu);
    return lines;
  }
  size_t Count(std::string_view line) {
    std::lock_guard<std::mutex> g(mu);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

 private:
  std::mutex mu;
  std::vector<std::string> lines;
};

// The real keyring behind a store that counts the secrets read and can
// refuse to save passphrases.
class ScriptedStore final : public credentials::Store {
 public:
  explicit ScriptedStore(std::shared_ptr<credentials::Store> inner) : inner_(std::move(inner)) {}
  common::Status Delete(std::string_view account) override { return inner_->Delete(account); }
  common::Result<std::string> Get(std::string_view account) override {
    // Counted before the lookup, so a failed Get counts too, while Has leaves the number alone.
    ++reads;
    return inner_->Get(account);
  }
  common::Result<bool> Has(std::string_view account) override { return inner_->Has(account); }
  common::Status Set(std::string_view account, std::string_view secret) override {
    // Returns before the inner store is asked, so a refused passphrase is neither stored nor
    // listed by Stored.
    if (refusePassphrases && account.ends_with("/passphrase")) return common::Error("passphrases are refused");
    common::Status s = inner_->Set(account, secret);
    // A failed save is not recorded. Delete does not take an entry out again, so Stored still
    // names accounts that are gone.
    if (s) {
      std::lock_guard<std::mutex> g(mu_);
      stored_.emplace_back(account);
    }
    return s;
  }
  // The accounts saved through this store, in order.
  std::vector<std::string> Stored() {
    std::lock_guard<std::mutex> g(mu_);
    return stored_;
  }
  std::atomic<int> reads{0};
  std::atomic<bool> refusePassphrases{false};

 private:
  std::shared_ptr<credentials::Store> inner_;
  std::mutex mu_;
  std::vector<std::string> stored_;
};

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override { open(credentials::NewOSStore()); }

  // A failed ASSERT returns from this function alone, leaving the core as it was.
  void open(std::shared_ptr<credentials::Store> secrets) {
    auto store = profiles::Store::Open((dir / "profiles.json").string());
    ASSERT_TRUE(store);
    auto hosts = sshclient::NewHostKeyStore((dir / "known_hosts").string(), {});
    ASSERT_TRUE(hosts);
    core = connectapp::Core::New(std::move(*store), std::move(secrets), std::move(*hosts));
    core->Log = log;
    core->OpenURL = [this](std::string_view address) {
      // The address is noted even when browserWorks makes the call fail.
      std::lock_guard<std::mutex> g(openedMu);
      opened.emplace_back(address);
      return browserWorks ? common::Ok() : common::Status(common::Error("could not open the default browser"));
    };
  }

  profiles::Profile saved(profiles::Profile p, const connectapp::SecretInput& in = {}) {
    auto v = core->SaveProfile(std::move(p), in);
    EXPECT_TRUE(v) << (v ? "" : v.error().Message());
    // On failure the test goes on with an empty profile, whose ID is empty.
    return v ? v->Profile : profiles::Profile{};
  }

  static profiles::Profile backup(std::string name = "Backup") {
    return {.Name = std::move(name), .Type = "backup", .SSHHost = "127.0.0.1", .Username = "me",
            .AuthMethod = "password"};
  }
  static profiles::Profile postgres(std::string name = "DB") {
    return {.Name = std::move(name), .Type = "postgres", .SSHHost = "127.0.0.1", .Username = "me",
            .AuthMethod = "agent"};
  }

  support::TempDir dir;
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  std::shared_ptr<connectapp::Core> core;
  std::mutex openedMu;
  std::vector<std::string> opened;
  bool browserWorks = true;
};

}  // namespace coretest
