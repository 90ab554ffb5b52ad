// Public key inspection, normalisation and the setup command, with keys from
// the real ssh-keygen; the setup command is run by a real POSIX shell, on
// the test sshd as the test account, and must make that sshd accept the key.
#include "sshkeys/public_key_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/text.h"
#include "sshclient/client.h"
#include "sshclient/config.h"
#include "sshkeys/generate.h"
#include "sshkeys/records.h"
#include "support/files.h"
#include "support/keys.h"
#include "support/process.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using support::CommandResult;
using support::RunCommand;

constexpr const char* kNotFound =
    "No matching public key file was found next to this private key. You can still connect with the private key.";
constexpr const char* kUnreadable = "The public key file could not be read. You can still connect with the private key.";
constexpr const char* kTooLarge =
    "The public key file is too large to copy. You can still connect with the private key.";
constexpr const char* kNotAKey =
    "The public key file is not a single OpenSSH public key. You can still connect with the private key.";

// Keys made once for the suite by ssh-keygen: two ed25519 and one ECDSA.
class InspectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new support::TempDir();
    ed_ = support::MakeKey(keys_->path(), support::KeyOptions("ed25519"));
    support::KeyOptions second("ed25519");
    second.name = "second";
    second.comment = "second key";
    ed2_ = support::MakeKey(keys_->path(), second);
    ecdsa_ = support::MakeKey(keys_->path(), support::KeyOptions("ecdsa"));
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  // "type base64" without the comment.
  static std::string bare(const fs::path& key) {
    std::string line = support::PublicKeyLine(key);
    return line.substr(0, line.find(' ', line.find(' ') + 1));
  }

  static support::TempDir* keys_;
  static fs::path ed_, ed2_, ecdsa_;
  support::TempDir dir;
};
support::TempDir* InspectTest::keys_ = nullptr;
fs::path InspectTest::ed_, InspectTest::ed2_, InspectTest::ecdsa_;

TEST_F(InspectTest, Normalization) {
  const std::string ed = bare(ed_), ed2 = bare(ed2_), ec = bare(ecdsa_);
  const std::string privateText = support::ReadFile(ed_);
  struct Case {
    std::string label, in, line, error;
  };
  const std::vector<Case> cases{
      {"as written", support::PublicKeyLine(ed_), ed + " zevrin-test", ""},
      {"no comment", ed, ed, ""},
      {"ecdsa", ec + " me@host\n", ec + " me@host", ""},
      {"spaces in comment kept", ed + "   two  words \t\r\n", ed + " two  words", ""},
      {"blank and comment lines before", "\n  \n# my key\n\t#x\n" + ed + " c\n", ed + " c", ""},
      {"blank lines after", ed + " c\n\n  \n\r\n", ed + " c", ""},
      {"crlf", ed + " c\r\n", ed + " c", ""},
      {"forced command dropped", "command=\"echo hi; exit\",no-pty " + ed + " ops key", ed + " ops key", ""},
      {"quoted escapes", "from=\"10.0.0.1\",command=\"say \\\"a b\\\"\" " + ed + " c", ed + " c", ""},
      {"plain option", "restrict " + ed, ed, ""},
      {"private key block", privateText, "", "private key"},
      {"private key words", ed + " OPENSSH PRIVATE", "", "private key"},
      {"pem private", "-----BEGIN RSA PRIVATE KEY-----\nabc\n", "", "private key"},
      {"two keys", ed + " a\n" + ed2 + " b\n", "", "multiple public keys"},
      {"key then comment line", ed + " a\n# trailing\n", "", "multiple public keys"},
      {"nul", ed + std::string(" a\0b", 4), "", "invalid public key"},
      {"empty", "", "", "invalid public key"},
      {"only comments", "# nothing\n\n", "", "invalid public key"},
      {"garbage", "hello world\n", "", "invalid public key"},
      {"garbage before a key", "hello\n" + ed + "\n", "", "invalid public key"},
      {"bad base64", "ssh-ed25519 AAAA$$$$ c", "", "invalid public key"},
      {"type mismatch", "ssh-rsa " + ed.substr(12) + " c", "", "invalid public key"},
      {"type only", "ssh-ed25519", "", "invalid public key"},
      {"unterminated quote", "command=\"x " + ed, "", "invalid public key"},
      {"comment with CR", ed + " a\rb", "", "invalid public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = sshkeys::NormalizePublicKey(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Line, c.line);
      EXPECT_EQ(*sshkeys::OneLinePublicKey(c.in), c.line);
    } else {
      ASSERT_FALSE(r) << r->Line;
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_EQ(sshkeys::OneLinePublicKey(c.in).error().Message(), "the public key could not be copied");
      EXPECT_EQ(sshkeys::SetupCommand(c.in).error().Message(),
                "the public key could not be used in the setup command");
    }
  }
  EXPECT_EQ(sshkeys::NormalizePublicKey(support::PublicKeyLine(ed_))->Fingerprint, support::Fingerprint(ed_));
  EXPECT_EQ(sshkeys::NormalizePublicKey(support::PublicKeyLine(ecdsa_))->Fingerprint, support::Fingerprint(ecdsa_));
}

// What a pasted setup command would carry into the user's terminal: control
// characters act on it, text direction marks make the line read otherwise
// than it runs.
TEST_F(InspectTest, CommentsThatWouldActOnATerminalAreRefused) {
  const std::string ed = bare(ed_);
  const std::string reason = "its comment contains control characters or text direction marks";
  struct Case {
    const char* label;
    std::string comment;
  };
  const Case refused[] = {
      {"escape sequence", "me\x1b]0;owned\x07"},
      {"tab", "a\tb"},
      {"backspace", "abc\b\b\bxyz"},
      {"DEL", "a\x7f"},
      {"C1 CSI", "a\xc2\x9b" "2J"},
      {"right-to-left override", "user\xe2\x80\xae" "gpj.exe"},
      {"right-to-left isolate", "a\xe2\x81\xa7" "b"},
      {"right-to-left mark", "a\xe2\x80\x8f"},
      {"Arabic letter mark", "a\xd8\x9c"},
      {"not UTF-8", "caf\xe9"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.label);
    const std::string key = ed + " " + c.comment;
    auto r = sshkeys::NormalizePublicKey(key);
    ASSERT_FALSE(r) << r->Line;
    EXPECT_EQ(r.error().Message(), reason);
    EXPECT_EQ(sshkeys::SetupCommand(key).error().Message(),
              "the public key could not be used in the setup command: " + reason);
    EXPECT_EQ(sshkeys::OneLinePublicKey(key).error().Message(), "the public key could not be copied: " + reason);
  }
  // Letters of any script are no control characters.
  const std::string fine = ed + " J\xc3\xb6rg \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe4\xb8\xad";
  auto cmd = sshkeys::SetupCommand(fine);
  ASSERT_TRUE(cmd) << cmd.error().Message();
  EXPECT_NE(cmd->find("\n" + fine + "\nEOF\n"), std::string::npos);

  support::WriteFile(dir / "id.pub", ed + " user\xe2\x80\xae" "gpj.exe\n");
  auto info = sshkeys::Inspect((dir / "id").string());
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->Found);
  EXPECT_EQ(info->Path, (dir / "id.pub").string());
  EXPECT_EQ(info->PublicKey, "");
  EXPECT_EQ(info->Message,
            "The public key file's comment contains control characters or text direction marks. You can still "
            "connect with the private key.");
}

TEST_F(InspectTest, SetupCommandText) {
  const std::string line = support::PublicKeyLine(ed_);
  auto cmd = sshkeys::SetupCommand("  command=\"x\" " + line + "  \n\n");
  ASSERT_TRUE(cmd) << cmd.error().Message();
  EXPECT_EQ(*cmd,
            "mkdir -p -- \"$HOME/.ssh\"\n"
            "chmod 700 \"$HOME/.ssh\"\n"
            "touch \"$HOME/.ssh/authorized_keys\"\n"
            "chmod 600 \"$HOME/.ssh/authorized_keys\"\n"
            "cat >> \"$HOME/.ssh/authorized_keys\" << 'EOF'\n" +
                line +
                "\n"
                "EOF\n");
}

TEST_F(InspectTest, InspectTable) {
  // Links and a FIFO among the cases, and paths joined with '/'.
  SKIP_WITHOUT_POSIX_FILES();
  const std::string line = support::PublicKeyLine(ed_);
  const fs::path k = dir / "id";
  support::WriteFile(k, "private");
  support::WriteFile(dir / "id.pub", line + "\n");
  support::WriteFile(dir / "two.pub", line + "\n" + support::PublicKeyLine(ed2_) + "\n");
  support::WriteFile(dir / "priv.pub", support::ReadFile(ed_));
  support::WriteFile(dir / "big.pub", line + std::string(static_cast<size_t>(sshkeys::kMaxPublicKeyFileBytes) + 1 - line.size(), '\n'));
  support::WriteFile(dir / "edge.pub", line + std::string(static_cast<size_t>(sshkeys::kMaxPublicKeyFileBytes) - line.size(), '\n'));
  fs::create_symlink(dir / "id.pub", dir / "linked.pub");
  fs::create_directories(dir / "folder.pub");
  support::MakeFifo(dir / "fifo.pub");
  support::WriteFile(dir / "plainfile", "x");

  struct Case {
    std::string label, path;
    bool found;
    std::string pubPath, message;
  };
  const std::string d = dir.path().string();
  const std::vector<Case> cases{
      {"found", d + "/id", true, d + "/id.pub", ""},
      {"trailing space trimmed", "  " + d + "/id \t", true, d + "/id.pub", ""},
      {"exactly the limit", d + "/edge", true, d + "/edge.pub", ""},
      {"missing", d + "/absent", false, "", kNotFound},
      {"lookup error", d + "/plainfile/id", false, "", kUnreadable},
      {"link", d + "/linked", false, d + "/linked.pub", kUnreadable},
      {"folder", d + "/folder", false, d + "/folder.pub", kUnreadable},
      {"fifo", d + "/fifo", false, d + "/fifo.pub", kUnreadable},
      {"one byte too large", d + "/big", false, d + "/big.pub", kTooLarge},
      {"two keys", d + "/two", false, d + "/two.pub", kNotAKey},
      {"private key inside", d + "/priv", false, d + "/priv.pub", kNotAKey},
      {"name too long to look up", d + "/" + std::string(300, 'x'), false, "", kUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = sshkeys::Inspect(c.path);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Found, c.found);
    EXPECT_EQ(r->Path, c.pubPath);
    EXPECT_EQ(r->Message, c.message);
    if (c.found) {
      EXPECT_EQ(r->PublicKey, line);
      EXPECT_EQ(r->Fingerprint, support::Fingerprint(ed_));
    } else {
      EXPECT_EQ(r->PublicKey, "");
      EXPECT_EQ(r->Fingerprint, "");
    }
  }
  EXPECT_EQ(fs::file_size(dir / "edge.pub"), 16384u);
  EXPECT_EQ(fs::file_size(dir / "big.pub"), 16385u);

  auto found = sshkeys::Inspect(d + "/id");
  EXPECT_EQ(sshkeys::ToJSON(*found).dump(),
            nlohmann::ordered_json({{"found", true},
                                    {"publicKey", line},
                                    {"path", d + "/id.pub"},
                                    {"fingerprint", found->Fingerprint},
                                    {"message", ""}})
                .dump());
}

TEST_F(InspectTest, InvalidPaths) {
  const std::string d = dir.path().string();
  std::string atLimit = d + "/";
  atLimit += std::string(1024 - atLimit.size(), 'p');
  auto ok = sshkeys::Inspect(atLimit);
  ASSERT_TRUE(ok) << "a 1024-byte path is allowed";
  EXPECT_FALSE(ok->Found);
  for (const std::string& bad : {std::string(""), std::string(" \t\n"), atLimit + "p", d + "/a\nb", d + "/a\rb"}) {
    auto r = sshkeys::Inspect(bad);
    ASSERT_FALSE(r) << common::Quote(bad);
    EXPECT_EQ(r.error().Message(), "the private key path is invalid");
  }
  // Padding around a 1024-byte path is trimmed before the length counts.
  EXPECT_TRUE(sshkeys::Inspect("  " + atLimit + "  "));
}

// Inspect reads what Generate writes.
TEST_F(InspectTest, SeesGeneratedKeys) {
  auto key = sshkeys::Generate((dir / ".ssh").string(), "fresh", "", "");
  ASSERT_TRUE(key) << key.error().Message();
  auto info = sshkeys::Inspect(key->PrivateKeyPath);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->Found);
  EXPECT_EQ(info->PublicKey, key->PublicKey);
  EXPECT_EQ(info->Fingerprint, key->Fingerprint);
  EXPECT_EQ(info->Path, key->PublicKeyPath);
}

// Run by /bin/sh in a home without .ssh: the folder and file appear with
// their modes, and a second run appends instead of replacing.
TEST_F(InspectTest, SetupCommandRunsInAShell) {
  const fs::path home = dir / "home";
  fs::create_directories(home);
  const std::string first = support::PublicKeyLine(ed_);
  // A comment the shell would expand if the key were not quoted.
  const std::string second = bare(ed2_) + " $(touch pwned) `id` $HOME \\";
  for (const std::string& key : {first, second}) {
    auto cmd = sshkeys::SetupCommand(key);
    ASSERT_TRUE(cmd) << cmd.error().Message();
    CommandResult r = RunCommand({"/bin/sh"}, *cmd, {{"HOME", home.string()}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  EXPECT_EQ(support::ModeOf(home / ".ssh"), 0700u);
  EXPECT_EQ(support::ModeOf(home / ".ssh" / "authorized_keys"), 0600u);
  EXPECT_EQ(support::ReadFile(home / ".ssh" / "authorized_keys"), first + "\n" + second + "\n");
  EXPECT_EQ(support::Entries(home), (std::vector<std::string>{".ssh"}));
}

// The command as a user would use it: logged in to the server with the
// password, fed to a POSIX shell there, after which the new key logs in.
TEST_F(InspectTest, SetupCommandInstallsTheKeyOnTheServer) {
  // sshd reads the test account's authorized_keys from a home folder of the
  // test's own (HOME is set for the shell), so the shared account's real home
  // stays as it is.
  const fs::path remoteHome = dir / "remote-home";
  const fs::path authorized = remoteHome / ".ssh" / "authorized_keys";
  support::SshdOptions opts;
  opts.extraConfig = {"AuthorizedKeysFile " + support::PeerPath(authorized)};
  auto sshd = support::Sshd::Start(opts);
  ASSERT_TRUE(sshd);
  SKIP_WITHOUT_PASSWORD_LOGIN(*sshd);
  fs::create_directories(remoteHome);
  support::SetMode(dir.path(), 0755);
  support::GiveToUser(remoteHome, sshd->user());
  ASSERT_EQ(support::OwnerOf(remoteHome), sshd->user());

  auto key = sshkeys::Generate((dir / "local" / ".ssh").string(), "server", "key pass", "key pass");
  ASSERT_TRUE(key) << key.error().Message();

  sshclient::Config cfg;
  cfg.Host = sshd->host();
  cfg.Port = sshd->port();
  cfg.User = sshd->user();
  cfg.AuthMethod = sshclient::authmethod::PrivateKey;
  cfg.PrivateKeyPath = key->PrivateKeyPath;
  cfg.Passphrase = "key pass";
  cfg.Timeout = std::chrono::seconds(15);
  cfg.HostKeyCheck = [](const std::string&, const std::string&, const sshclient::PublicKey&) { return common::Ok(); };
  auto refused = sshclient::Dial({}, cfg);
  ASSERT_FALSE(refused) << "the key logs in before it was installed";

  auto cmd = sshkeys::SetupCommand(key->PublicKey);
  ASSERT_TRUE(cmd);
  support::TempDir askpassDir;
  auto script = support::WriteAskpassScript(askpassDir.path());
  auto args = sshd->ClientArgs({"-o", "BatchMode=no", "-o", "PreferredAuthentications=password", "-o",
                                "NumberOfPasswordPrompts=1"});
  args.insert(args.end(), {sshd->host(), "HOME='" + support::PeerPath(remoteHome) + "' exec /bin/sh"});
  CommandResult ran = RunCommand(args, *cmd, support::AskpassEnv(script, *sshd->password()));
  ASSERT_EQ(ran.exitCode, 0) << ran.err << "\n" << sshd->LogText();

  EXPECT_EQ(support::ReadFile(authorized), key->PublicKey + "\n");
  EXPECT_EQ(support::ModeOf(remoteHome / ".ssh"), 0700u);
  EXPECT_EQ(support::ModeOf(authorized), 0600u);
  EXPECT_EQ(support::OwnerOf(authorized), sshd->user()) << "the file belongs to the account that ran the command";

  auto client = sshclient::Dial({}, cfg);
  ASSERT_TRUE(client) << client.error().Message() << "\n" << sshd->LogText();
  EXPECT_TRUE((*client)->Close());
}

}  // namespace
