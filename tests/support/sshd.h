// A real OpenSSH sshd on 127.0.0.1 at a free port, with its own host keys,
// configuration, authorized_keys and log in a temporary folder. Tests log in
// as user(): the zvtest account scripts/run-tests makes when run as root
// (with a password), otherwise the current user with keys only. On Windows
// the fixture host runs the same server on the Linux side; its folder is
// seen through Wine's drive mapping.
//
// Owner: the Sshd object owns the sshd listener process and every
// per-connection process it forks; Stop, Kill and the destructor end them
// all and reap the listener.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace support {

enum class PasswordLogin { Allowed, Refused };
enum class Hashing { Plain, Hashed };

struct SshdOptions {
  // Host key types ssh-keygen makes: "ed25519", "rsa", "ecdsa".
  std::vector<std::string> hostKeyTypes{"ed25519", "rsa"};
  PasswordLogin passwordLogin = PasswordLogin::Allowed;
  // The Ciphers line, e.g. "aes128-ctr"; empty leaves sshd's default list.
  std::string ciphers;
  // The command of the "sftp" subsystem: sshd's built-in server by default,
  // or a program with its arguments (OpenSSH's sftp-server, a scripted one).
  std::string sftpSubsystem = "internal-sftp";
  // Raw sshd_config lines. sshd keeps the first value it reads for most
  // keywords, so these go before the fixture's own lines and win; a "Match"
  // line and everything after it go at the end, where Match blocks belong.
  std::vector<std::string> extraConfig;
};

// Why a test that needs password login skipped.
inline constexpr const char* kPasswordLoginSkipMessage =
    "password login needs the zvtest account that scripts/run-tests creates when run as root";

class Sshd {
 public:
  // Starts sshd and returns once it answers with its "SSH-2.0-" banner;
  // nullptr, with a test failure carrying sshd's log, when it cannot.
  static std::unique_ptr<Sshd> Start(SshdOptions opts = {});
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  // The user's password when password login is possible (root, with the
  // account from scripts/run-tests); nullopt otherwise.
  const std::optional<std::string>& password() const { return password_; }
  const TempDir& dir() const { return *dir_; }
  const std::filesystem::path& logPath() const { return logPath_; }

  // Lets a key log in. Takes the private key's path (its ".pub" is read) or
  // the public key file itself. sshd reads authorized_keys at every login,
  // so this works while it runs.
  testing::AssertionResult AuthorizeKey(const std::filesystem::path& key);
  // Appends one authorized_keys line as given (options may lead it).
  testing::AssertionResult AuthorizeKeyLine(const std::string& line);

  // The host public key file for a type in hostKeyTypes.
  std::filesystem::path HostKeyPub(const std::string& type) const;
  // A known_hosts line for this server as ssh-keyscan reports it
  // ("[127.0.0.1]:PORT ssh-ed25519 AAAA..."), hashed by ssh-keygen -H when
  // asked; empty, with a test failure, when the scan fails.
  std::string KnownHostsLine(const std::string& type, Hashing hashing = Hashing::Plain) const;

  // SIGTERM to the listener and every connection process, as a shutdown of
  // the server would do; clients see their connections close.
  void Stop();
  // SIGKILL to the listener and every connection process: the server
  // vanishes mid-stream.
  void Kill();
  // Starts sshd again on the same port with the same host keys (stopping it
  // first if it runs); true once it answers.
  testing::AssertionResult Restart();
  bool Running();

  std::string LogText() const;

  // "ssh -F /dev/null <options> -p PORT -l USER" for the OpenSSH client,
  // trusting any host key and using neither the agent nor default keys;
  // the caller appends "-i KEY", host() and a command. ssh keeps the first
  // value of each option, so `options` (e.g. {"-o", "BatchMode=no"}) come
  // before the defaults and override them. viaPort, when not 0, replaces
  // port() (to go through a FaultProxy in front of this server).
  std::vector<std::string> ClientArgs(const std::vector<std::string>& options = {}, int viaPort = 0) const;

 private:
  Sshd() = default;
  bool writeConfig();
  testing::AssertionResult launch();
  void endAll(int sig);

  std::unique_ptr<TempDir> dir_;
  SshdOptions opts_;
  std::string host_ = "127.0.0.1";
  int port_ = -1;
  std::string user_;
  std::optional<std::string> password_;
  std::filesystem::path config_, logPath_, authorizedKeys_;
  std::optional<ChildProcess> listener_;
  int hostId_ = -1;  // Windows: the fixture host's number for this server
};

}  // namespace support

// Skips the current test, with the reason, when `sshd` cannot take password
// logins (not root, or no test account).
#define SKIP_WITHOUT_PASSWORD_LOGIN(sshd)                                     \
  do {                                                                        \
    if (!(sshd).password()) GTEST_SKIP() << ::support::kPasswordLoginSkipMessage; \
  } while (0)
