/*
 * Sets up the two ends of a test: a real sshd whose sftp subsystem is the command a test picks,
 * and clients that log in to it with a freshly made key. StartServer comes first, since dialing,
 * the shared folder and the sftp command line all read the sshd it stores. Connect builds on Dial,
 * which keeps each connection in the fixture. The free functions make repeatable data to compare
 * and unpack errors.
 */
#include "sftp/sftp_fixture.h"

#include <chrono>
#include <iostream>

#include "sftp/status.h"
#include "support/files.h"
#include "support/key_login.h"
#include "support/keys.h"

namespace sftptest {

using namespace std::chrono_literals;

std::string FakeServer(const std::string& scenario, long long size) {
  std::string cmd = std::string("/usr/bin/python3 ") + ZEVRIN_SFTP_FAKE_SERVER + " " + scenario;
  if (size > 0) cmd += " " + std::to_string(size);
  return cmd;
}

void SftpTest::StartServer(const std::string& subsystem) {
  support::SshdOptions opts;
  opts.sftpSubsystem = subsystem;
  sshd = support::Sshd::Start(opts);
  ASSERT_TRUE(sshd);
  key = support::MakeKey(keys.path());
  ASSERT_TRUE(sshd->AuthorizeKey(key));
}

void SftpTest::TearDown() {
  if (HasFailure() && sshd) std::cerr << "sshd log:\n" << sshd->LogText();
}

std::shared_ptr<sshclient::Client> SftpTest::Dial() {
  auto client = sshclient::Dial({}, support::KeyLoginConfig(*sshd, key));
  EXPECT_TRUE(client) << (client ? "" : client.error().Message());
  if (!client) return nullptr;
  // The fixture holds its own reference; ssh is declared after sshd, so it is destroyed first.
  ssh.push_back(*client);
  return *client;
}

std::shared_ptr<sftp::Client> SftpTest::Connect(sftp::Options options) {
  auto conn = Dial();
  if (!conn) return nullptr;
  // The 20 seconds cover only opening the SFTP session, not the dialing before it.
  auto [token, cancel] = common::WithTimeout({}, 20s);
  auto c = sftp::Client::Open(token, *conn, options);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? *c : nullptr;
}

const std::filesystem::path& SftpTest::Share() {
  if (!share_) {
    share_ = std::make_unique<support::TempDir>();
    // sshd runs the session as the login user, who must own the folder.
    support::GiveToUser(share_->path(), sshd->user());
  }
  return share_->path();
}

std::string SftpTest::Remote(const std::string& name) {
  // Joining an empty name would leave a trailing slash on the folder's path.
  return support::PeerPath(name.empty() ? Share() : Share() / name);
}

void SftpTest::WriteShared(const std::string& name, const std::string& data) {
  auto p = Share() / name;
  support::WriteFile(p, data);
  support::GiveToUser(p, sshd->user());
}

support::CommandResult SftpTest::OpenSshSftp(const std::string& batch) {
  // The user's own ssh configuration is kept out, and "-b -" reads the commands from standard
  // input.
  std::vector<std::string> argv{"sftp", "-F", "/dev/null"};
  for (const char* o : {"StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null", "GlobalKnownHostsFile=/dev/null",
                        "BatchMode=yes", "IdentitiesOnly=yes", "IdentityAgent=none", "LogLevel=ERROR"}) {
    argv.push_back("-o");
    argv.push_back(o);
  }
  argv.insert(argv.end(), {"-i", key.string(), "-P", std::to_string(sshd->port()), "-b", "-",
                           sshd->user() + "@" + sshd->host()});
  return support::RunCommand(argv, batch);
}

std::uint32_t CodeOf(const common::Error& e) {
  auto* s = e.Find<sftp::StatusError>();
  return s ? s->code : 0xffffffffu;
}

// A view, not a copy: s must outlive its use, so a temporary lasts only for the full expression.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string Pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat quickly; the lowest
    // merely alternates.
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

std::string FakeData(std::size_t size) {
  std::string s(size, '\0');
  // 251 does not divide the usual block sizes, so a misplaced block shows: byte 32768 is 138, not
  // 0.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

}  // namespace sftptest
