#include "files_fixture.h"

#include <iostream>

#include "files/paths.h"
#include "support/files.h"
#include "support/key_login.h"
#include "support/keys.h"

namespace filestest {

using namespace std::chrono_literals;

std::string FakeServer(const std::string& scenario) {
  return std::string("/usr/bin/python3 ") + ZEVRIN_SFTP_FAKE_SERVER + " " + scenario;
}

std::string FilesTest::LocalText(const std::filesystem::path& p) {
  auto clean = files::cleanLocal(p.string());
  EXPECT_TRUE(clean) << p;
  return clean ? *clean : p.string();
}

void FilesTest::SetUp() {
  manager = files::Manager::NewManager();
  manager->SetLogger(log);
  auto counter = dials;
  manager->dial = [counter](const common::Token& token, const sshclient::Config& c) {
    ++*counter;
    return sshclient::Dial(token, c);
  };
}

void FilesTest::TearDown() {
  if (manager) manager->Shutdown();
  if (HasFailure() && sshd) std::cerr << "sshd log:\n" << sshd->LogText();
}

void FilesTest::StartServer(const std::string& subsystem) {
  support::SshdOptions opts;
  opts.hostKeyTypes = {"ed25519"};
  opts.sftpSubsystem = subsystem;
  sshd = support::Sshd::Start(opts);
  ASSERT_TRUE(sshd);
  key = support::MakeKey(keys.path());
  ASSERT_TRUE(sshd->AuthorizeKey(key));
}

sshclient::Config FilesTest::Config() const { return support::KeyLoginConfig(*sshd, key); }

std::string FilesTest::MustConnect(const std::string& id) {
  auto home = manager->Connect({}, id, Config());
  EXPECT_TRUE(home) << (home ? "" : home.error().Message());
  return home ? *home : "";
}

const std::filesystem::path& FilesTest::Share() {
  if (!share_) {
    share_ = std::make_unique<support::TempDir>();
    support::GiveToUser(share_->path(), sshd->user());
  }
  return share_->path();
}

void FilesTest::MakeShared(const std::string& rel, const std::string* data) {
  auto p = Share() / rel;
  if (data) {
    support::WriteFile(p, *data);
  } else {
    std::filesystem::create_directories(p);
  }
  support::GiveToUser(p, sshd->user());
}

}  // namespace filestest
