// Key generation against the real OpenSSH tools: every key the program
// writes must be one ssh-keygen, sshd and the program's own SSH client
// accept; and the file rules (names, collisions, the folder, exclusive
// creation, modes, clean-up) checked on real files.
#include "sshkeys/generate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "sshclient/client.h"
#include "sshclient/config.h"
#include "sshclient/private_key.h"
#include "sshclient/public_key.h"
#include "sshkeys/key_files.h"
#include "sshkeys/names.h"
#include "sshkeys/records.h"
#include "support/env.h"
#include "support/files.h"
#include "support/keys.h"
#include "support/process.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using support::CommandResult;
using support::RunCommand;

// The private key file to hand to ssh-keygen. ssh-keygen refuses a key that
// others may read ("UNPROTECTED PRIVATE KEY FILE"), and under Wine the
// program's owner-only access list has no Unix mode to show: the Linux file
// behind it carries a mode of Wine's choosing (0750), which ssh-keygen calls
// too open. There ssh-keygen gets a copy with mode 0600 on the Linux side;
// the access list itself is the Windows platform tests' to check.
fs::path forKeygen(const fs::path& key) {
  if (support::PosixFiles()) return key;
  fs::path copy = key;
  copy += ".keygen";
  fs::copy_file(key, copy, fs::copy_options::overwrite_existing);
  support::SetMode(copy, 0600);
  return copy;
}

// ssh-keygen's view of a private key file: its public key line (-y).
CommandResult keygenPublic(const fs::path& key, const std::string& passphrase) {
  return RunCommand({"ssh-keygen", "-y", "-P", passphrase, "-f", key.string()});
}

std::string trimNewline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A reader of the "openssh-key-v1" container, enough to check what the
// program wrote field by field.
struct Container {
  std::string cipher, kdf;
  std::vector<std::uint8_t> kdfOptions, publicBlob, section;
  std::uint32_t keys = 0;
};

struct WireReader {
  const std::vector<std::uint8_t>& b;
  size_t off = 0;
  bool u32(std::uint32_t& v) {
    if (b.size() - off < 4) return false;
    v = (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) | (std::uint32_t{b[off + 2]} << 8) |
        b[off + 3];
    off += 4;
    return true;
  }
  bool bytes(std::vector<std::uint8_t>& out) {
    std::uint32_t n = 0;
    if (!u32(n) || b.size() - off < n) return false;
    out.assign(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + n));
    off += n;
    return true;
  }
  bool text(std::string& out) {
    std::vector<std::uint8_t> v;
    if (!bytes(v)) return false;
    out.assign(v.begin(), v.end());
    return true;
  }
};

testing::AssertionResult readContainer(const std::string& fileText, Container& c) {
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  const std::string end = "-----END OPENSSH PRIVATE KEY-----\n";
  if (fileText.rfind(begin, 0) != 0) return testing::AssertionFailure() << "no BEGIN line";
  if (fileText.size() < end.size() || fileText.substr(fileText.size() - end.size()) != end) {
    return testing::AssertionFailure() << "no END line at the end";
  }
  std::string body = fileText.substr(begin.size(), fileText.size() - begin.size() - end.size());
  std::string joined;
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    std::string line = body.substr(start, nl - start);
    if (line.size() > 70) return testing::AssertionFailure() << "line longer than 70: " << line;
    joined += line;
    start = nl + 1;
  }
  auto raw = sshclient::Base64Decode(joined);
  if (!raw) return testing::AssertionFailure() << raw.error().Message();
  const std::string magic("openssh-key-v1\0", 15);
  if (raw->size() < magic.size() || std::string(raw->begin(), raw->begin() + 15) != magic) {
    return testing::AssertionFailure() << "no magic";
  }
  WireReader r{*raw, magic.size()};
  if (!r.text(c.cipher) || !r.text(c.kdf) || !r.bytes(c.kdfOptions) || !r.u32(c.keys) || !r.bytes(c.publicBlob) ||
      !r.bytes(c.section)) {
    return testing::AssertionFailure() << "truncated container";
  }
  if (r.off != raw->size()) return testing::AssertionFailure() << "trailing bytes";
  return testing::AssertionSuccess();
}

class GenerateTest : public ::testing::Test {
 protected:
  fs::path sshDir() const { return dir / ".ssh"; }

  sshkeys::Result generate(const std::string& name, const std::string& passphrase = "") {
    auto r = sshkeys::Generate(sshDir().string(), name, passphrase, passphrase);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : sshkeys::Result{};
  }

  void touch(const std::string& name) { support::WriteFile(sshDir() / name, "existing " + name + "\n"); }

  support::TempDir dir;
};

// The key ssh-keygen reads back is the key the program reports, with or
// without a passphrase, and only the right passphrase opens it.
TEST_F(GenerateTest, OpenSshReadsTheKeys) {
  struct Case {
    std::string name, passphrase;
  };
  for (const Case& c : {Case{"plain", ""}, Case{"protected", "correct horse battery"}}) {
    SCOPED_TRACE(c.name);
    sshkeys::Result key = generate(c.name, c.passphrase);
    ASSERT_FALSE(key.PrivateKeyPath.empty());

    const fs::path keygenKey = forKeygen(key.PrivateKeyPath);
    CommandResult derived = keygenPublic(keygenKey, c.passphrase);
    ASSERT_EQ(derived.exitCode, 0) << derived.err;
    EXPECT_EQ(trimNewline(derived.out), key.PublicKey);
    EXPECT_EQ(support::ReadFile(key.PublicKeyPath), key.PublicKey + "\n");
    EXPECT_EQ(support::Fingerprint(keygenKey), key.Fingerprint);
    EXPECT_EQ(support::Fingerprint(key.PublicKeyPath), key.Fingerprint);

    if (!c.passphrase.empty()) {
      EXPECT_NE(keygenPublic(keygenKey, "wrong passphrase").exitCode, 0);
      EXPECT_NE(keygenPublic(keygenKey, "").exitCode, 0);
    }
  }
}

// Field by field, the file is what `ssh-keygen -t ed25519` writes: cipher
// and KDF "none" or aes256-ctr with bcrypt (16-byte salt, 16 rounds), one
// key, and for the plain key a private section with equal check integers,
// the comment and the padding 1, 2, 3...
TEST_F(GenerateTest, KeyFileIsOpenSshsOwnFormat) {
  sshkeys::Result plain = generate("plain");
  sshkeys::Result locked = generate("locked", "pass phrase");
  sshkeys::Result locked2 = generate("locked2", "pass phrase");

  Container p, l, l2;
  ASSERT_TRUE(readContainer(support::ReadFile(plain.PrivateKeyPath), p));
  ASSERT_TRUE(readContainer(support::ReadFile(locked.PrivateKeyPath), l));
  ASSERT_TRUE(readContainer(support::ReadFile(locked2.PrivateKeyPath), l2));

  EXPECT_EQ(p.cipher, "none");
  EXPECT_EQ(p.kdf, "none");
  EXPECT_TRUE(p.kdfOptions.empty());
  EXPECT_EQ(p.keys, 1u);
  EXPECT_EQ(sshclient::PublicKey({"ssh-ed25519", p.publicBlob}).AuthorizedForm() + " zevrin-connect", plain.PublicKey);
  ASSERT_EQ(p.section.size() % 8, 0u);
  WireReader s{p.section};
  std::uint32_t check1 = 0, check2 = 0;
  std::string type, comment;
  std::vector<std::uint8_t> pub, priv;
  ASSERT_TRUE(s.u32(check1) && s.u32(check2) && s.text(type) && s.bytes(pub) && s.bytes(priv) && s.text(comment));
  EXPECT_EQ(check1, check2);
  EXPECT_EQ(type, "ssh-ed25519");
  EXPECT_EQ(pub.size(), 32u);
  ASSERT_EQ(priv.size(), 64u);
  EXPECT_TRUE(std::equal(pub.begin(), pub.end(), priv.begin() + 32)) << "the private field ends with the public key";
  EXPECT_EQ(comment, "zevrin-connect");
  for (size_t i = s.off; i < p.section.size(); ++i) EXPECT_EQ(p.section[i], i - s.off + 1) << "padding byte " << i;

  EXPECT_EQ(l.cipher, "aes256-ctr");
  EXPECT_EQ(l.kdf, "bcrypt");
  EXPECT_EQ(l.keys, 1u);
  EXPECT_EQ(l.section.size() % 16, 0u);
  WireReader o{l.kdfOptions};
  std::vector<std::uint8_t> salt, salt2;
  std::uint32_t rounds = 0;
  ASSERT_TRUE(o.bytes(salt) && o.u32(rounds));
  EXPECT_EQ(o.off, l.kdfOptions.size());
  EXPECT_EQ(salt.size(), 16u);
  EXPECT_EQ(rounds, 16u);
  WireReader o2{l2.kdfOptions};
  ASSERT_TRUE(o2.bytes(salt2));
  EXPECT_NE(salt, salt2) << "every key gets a fresh salt";
  EXPECT_NE(locked.PublicKey, locked2.PublicKey);
  EXPECT_EQ(support::ReadFile(locked.PrivateKeyPath).find("zevrin-connect"), std::string::npos)
      << "the comment is inside the encrypted section";

  // ssh-keygen re-encrypts the file with a new passphrase, which means it
  // decrypted and checked the whole private section.
  const fs::path keygenLocked = forKeygen(locked.PrivateKeyPath);
  CommandResult changed =
      RunCommand({"ssh-keygen", "-p", "-P", "pass phrase", "-N", "another one", "-f", keygenLocked.string()});
  EXPECT_EQ(changed.exitCode, 0) << changed.err;
  EXPECT_EQ(trimNewline(keygenPublic(keygenLocked, "another one").out), locked.PublicKey);
}

// The program's SSH client loads the files and sshd accepts them.
TEST_F(GenerateTest, GeneratedKeysLogIn) {
  auto sshd = support::Sshd::Start();
  ASSERT_TRUE(sshd);
  for (const std::string passphrase : {"", "login pass"}) {
    SCOPED_TRACE(passphrase.empty() ? "plain" : "protected");
    sshkeys::Result key = generate(passphrase.empty() ? "login_plain" : "login_protected", passphrase);
    ASSERT_TRUE(sshd->AuthorizeKey(key.PrivateKeyPath));

    auto signer = sshclient::SignerFromFile(key.PrivateKeyPath, passphrase);
    ASSERT_TRUE(signer) << signer.error().Message();
    if (!passphrase.empty()) {
      EXPECT_FALSE(sshclient::SignerFromFile(key.PrivateKeyPath, "not it"));
    }

    sshclient::Config cfg;
    cfg.Host = sshd->host();
    cfg.Port = sshd->port();
    cfg.User = sshd->user();
    cfg.AuthMethod = sshclient::authmethod::PrivateKey;
    cfg.PrivateKeyPath = key.PrivateKeyPath;
    cfg.Passphrase = passphrase;
    cfg.Timeout = std::chrono::seconds(15);
    cfg.HostKeyCheck = [](const std::string&, const std::string&, const sshclient::PublicKey&) {
      return common::Ok();
    };
    auto client = sshclient::Dial({}, cfg);
    ASSERT_TRUE(client) << client.error().Message() << "\n" << sshd->LogText();
    EXPECT_TRUE((*client)->Close());
  }
}

TEST_F(GenerateTest, ResultFilesAndModes) {
  SKIP_WITHOUT_POSIX_FILES();
  fs::create_directories(sshDir());
  sshkeys::Result key = generate("  my.key \t");
  EXPECT_EQ(key.Name, "my.key");
  EXPECT_EQ(key.PrivateKeyPath, (sshDir() / "my.key").string());
  EXPECT_EQ(key.PublicKeyPath, (sshDir() / "my.key.pub").string());
  EXPECT_EQ(key.PublicKey.rfind("ssh-ed25519 ", 0), 0u);
  EXPECT_EQ(key.PublicKey.substr(key.PublicKey.size() - 15), " zevrin-connect");
  EXPECT_EQ(key.PublicKey.find('\n'), std::string::npos);
  EXPECT_EQ(key.Fingerprint.rfind("SHA256:", 0), 0u);
  EXPECT_EQ(key.Fingerprint.find('='), std::string::npos);
  EXPECT_EQ(support::ModeOf(key.PrivateKeyPath), 0600u);
  EXPECT_EQ(support::ModeOf(key.PublicKeyPath), 0644u);
  EXPECT_EQ(support::Entries(sshDir()), (std::vector<std::string>{"my.key", "my.key.pub"}));

  EXPECT_EQ(sshkeys::ToJSON(key).dump(),
            nlohmann::ordered_json({{"name", key.Name},
                                    {"privateKeyPath", key.PrivateKeyPath},
                                    {"publicKeyPath", key.PublicKeyPath},
                                    {"publicKey", key.PublicKey},
                                    {"fingerprint", key.Fingerprint}})
                .dump());

  // An empty name takes the default; a permissive umask changes no mode.
  mode_t old = ::umask(0);
  sshkeys::Result fallback = generate("   ");
  ::umask(old);
  EXPECT_EQ(fallback.Name, "zevrin_connect_ed25519");
  EXPECT_EQ(support::ModeOf(fallback.PrivateKeyPath), 0600u);
  EXPECT_EQ(support::ModeOf(fallback.PublicKeyPath), 0644u);
}

// Calls racing for one name: the exclusive creates let exactly one win, the
// others get a collision, and the files on disk are the winner's.
TEST_F(GenerateTest, RacingCallsOneWinner) {
  fs::create_directories(sshDir());
  constexpr int kCalls = 8;
  std::vector<std::optional<common::Result<sshkeys::Result>>> results(kCalls);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) {
      threads.emplace_back([&, i] { results[i].emplace(sshkeys::Generate(sshDir().string(), "race", "", "")); });
    }
    for (auto& t : threads) t.join();
  }
  int wins = 0;
  for (auto& slot : results) {
    const common::Result<sshkeys::Result>& r = *slot;
    if (r.ok()) {
      ++wins;
      EXPECT_EQ(support::ReadFile(sshDir() / "race.pub"), r->PublicKey + "\n");
    } else {
      EXPECT_TRUE(r.error().Is<sshkeys::CollisionError>()) << r.error().Message();
    }
  }
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(support::Entries(sshDir()), (std::vector<std::string>{"race", "race.pub"}));
}

TEST(KeyNameTest, Rules) {
  const std::string folderPath = "enter a key name without a folder path";
  const std::string characters = "use a key name made of letters, numbers, dots, hyphens, or underscores";
  const std::string reserved = "choose a different key name";
  struct Case {
    std::string in, cleaned, error;
  };
  const std::vector<Case> cases{
      {"", "zevrin_connect_ed25519", ""},
      {" \t\n", "zevrin_connect_ed25519", ""},
      {"  id_work  ", "id_work", ""},
      {"my.key", "my.key", ""},
      {"a-b_c.d", "a-b_c.d", ""},
      {"9lives", "9lives", ""},
      {"COM0", "COM0", ""},
      {"LPT10", "LPT10", ""},
      {"console", "console", ""},
      {"pub", "pub", ""},
      {"x.pubkey", "x.pubkey", ""},
      {std::string(64, 'k'), std::string(64, 'k'), ""},
      {"a/b", "", folderPath},
      {"a\\b", "", folderPath},
      {"a..b", "", folderPath},
      {"..", "", folderPath},
      {"/etc/passwd", "", folderPath},
      {".key", "", characters},
      {"-key", "", characters},
      {"_key", "", characters},
      {"key name", "", characters},
      {"clé", "", characters},
      {"key\x01", "", characters},
      {"x.pub", "", characters},
      {"X.PUB", "", characters},
      {"x.Pub", "", characters},
      {std::string(65, 'k'), "", characters},
      {"con", "", reserved},
      {"Com1.txt", "", reserved},
      {"lpt9", "", reserved},
      {"NUL.key.old", "", reserved},
      {"aux", "", reserved},
      {"prn", "", reserved},
  };
  for (const Case& c : cases) {
    auto r = sshkeys::CleanName(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << common::Quote(c.in) << ": " << r.error().Message();
      EXPECT_EQ(*r, c.cleaned) << common::Quote(c.in);
    } else {
      ASSERT_FALSE(r) << common::Quote(c.in) << " gave " << *r;
      EXPECT_EQ(r.error().Message(), c.error) << common::Quote(c.in);
    }
  }
}

// Generate refuses a name by the same rules, before touching the folder.
TEST_F(GenerateTest, RefusedNamesWriteNothing) {
  for (const std::string name : {"a/b", "X.PUB", "lpt9", "-key"}) {
    auto r = sshkeys::Generate(sshDir().string(), name, "", "");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(), sshkeys::CleanName(name).error().Message());
  }
  EXPECT_FALSE(fs::exists(sshDir()));
}

TEST_F(GenerateTest, Suggestions) {
  fs::create_directories(sshDir());
  const std::string folder = sshDir().string();
  touch("id");
  touch("id_2.pub");
  EXPECT_EQ(*sshkeys::SuggestName(folder, "id"), "id_3");
  touch("id_3");
  EXPECT_EQ(*sshkeys::SuggestName(folder, " id "), "id_4");
  // A dangling link takes a name as much as a file does. Wine shows a
  // Windows program no links, so there is no such name to take there.
  if (support::PosixFiles()) {
    support::MakeSymlink(dir / "nowhere", sshDir() / "id_4.pub");
    EXPECT_EQ(*sshkeys::SuggestName(folder, "id"), "id_5");
  }

  const std::string n62(62, 'n');
  touch(n62 + "_2");
  EXPECT_EQ(*sshkeys::SuggestName(folder, n62), n62 + "_3");
  for (int i = 3; i <= 9; ++i) touch(n62 + "_" + std::to_string(i) + ".pub");
  auto none = sshkeys::SuggestName(folder, n62);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "could not find an unused key name");
  // A 63-byte name has no candidate at all: "_2" already passes 64 bytes.
  EXPECT_EQ(sshkeys::SuggestName(folder, std::string(63, 'm')).error().Message(), "could not find an unused key name");

  EXPECT_EQ(sshkeys::SuggestName("  ", "id").error().Message(), "the key folder is required");
  EXPECT_EQ(sshkeys::SuggestName(folder, "a/b").error().Message(), "enter a key name without a folder path");
  // A lookup error other than "does not exist" is returned. Windows gives
  // no such error for a name under a plain file: it answers that the path
  // does not exist, so the case means something only on Linux.
  if (support::PosixFiles()) {
    support::WriteFile(dir / "plainfile", "x");
    auto broken = sshkeys::SuggestName((dir / "plainfile").string(), "id");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().Message().find("Not a directory"), std::string::npos) << broken.error().Message();
  }
}

// A name that is taken, in any of the ways a name can be taken, is refused
// with the collision record and its text, and nothing is written or changed.
TEST_F(GenerateTest, Collisions) {
  struct Case {
    std::string label;
    std::vector<std::string> files, links, folders;
    std::string name;
    bool privateExists, publicExists;
    std::string text;
  };
  const std::string n62(62, 'q');
  std::vector<std::string> all62;
  for (int i = 2; i <= 9; ++i) all62.push_back(n62 + "_" + std::to_string(i));
  const std::vector<Case> cases{
      {"both", {"id", "id.pub"}, {}, {}, "id", true, true,
       "Private and public key files named id already exists. Choose a different name, such as id_2."},
      {"private", {"id", "id_2.pub"}, {}, {}, " id ", true, false,
       "A private key file named id already exists. Choose a different name, such as id_3."},
      {"public", {"work.pub"}, {}, {}, "work", false, true,
       "A public key file named work already exists. Choose a different name, such as work_2."},
      {"dangling link", {}, {"id"}, {}, "id", true, false,
       "A private key file named id already exists. Choose a different name, such as id_2."},
      {"link as public", {}, {"id.pub"}, {}, "id", false, true,
       "A public key file named id already exists. Choose a different name, such as id_2."},
      {"folder", {}, {}, {"zevrin_connect_ed25519"}, "", true, false,
       "A private key file named zevrin_connect_ed25519 already exists. Choose a different name, such as "
       "zevrin_connect_ed25519_2."},
      {"no suggestion", all62, {}, {}, n62 + "_2", true, false,
       "A private key file named " + n62 + "_2 already exists. Choose a different name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Wine shows a Windows program no links, so a link cannot take a name there.
    if (!c.links.empty() && !support::PosixFiles()) continue;
    support::TempDir home;
    const fs::path ssh = home / ".ssh";
    fs::create_directories(ssh);
    for (const auto& f : c.files) support::WriteFile(ssh / f, "keep " + f);
    for (const auto& l : c.links) support::MakeSymlink(home / "target", ssh / l);
    for (const auto& d : c.folders) fs::create_directories(ssh / d);
    const auto before = support::Entries(ssh);

    auto r = sshkeys::Generate(ssh.string(), c.name, "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.text);
    const auto* rec = r.error().Find<sshkeys::CollisionError>();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->PrivateExists, c.privateExists);
    EXPECT_EQ(rec->PublicExists, c.publicExists);
    EXPECT_EQ(rec->Name, std::string(common::TrimSpace(c.name.empty() ? "zevrin_connect_ed25519" : c.name)));

    EXPECT_EQ(support::Entries(ssh), before);
    for (const auto& f : c.files) EXPECT_EQ(support::ReadFile(ssh / f), "keep " + f);
    EXPECT_FALSE(fs::exists(home / "target")) << "a link was followed";
  }
  EXPECT_EQ((sshkeys::CollisionError{"k", "", false, false}.Text()),
            "An SSH key file named k already exists. Choose a different name.");
}

// The checks run in their order, and the first failing one answers before
// anything is looked up or written.
TEST_F(GenerateTest, CheckOrder) {
  fs::create_directories(dir / "real");
  // The folder is a link, which only the last check looks at. Wine shows a
  // Windows program no links, so there the folder is the real one and the
  // link's own case is left out.
  std::string link = (dir / "real").string();
  if (support::PosixFiles()) {
    support::MakeSymlink(dir / "real", dir / "link");
    link = (dir / "link").string();
  }
  struct Case {
    std::string folder, name, passphrase, confirmation, error;
  };
  std::vector<Case> cases{
      {" \t ", "a/b", "a", "b", "the key folder is required"},
      {link, "a/b", std::string("a\0b", 3), std::string("a\0b", 3), "the passphrase cannot include a null character"},
      {link, "a/b", "x", std::string("x\0", 2), "the passphrase cannot include a null character"},
      {link, "a/b", "a", "b", "the passphrases do not match"},
      {link, "a/b", "secret", "Secret", "the passphrases do not match"},
      {link, "a/b", "", "", "enter a key name without a folder path"},
  };
  if (support::PosixFiles()) cases.push_back({link, "id", "", "", "the key folder is a link, so the key was not written"});
  for (const Case& c : cases) {
    auto r = sshkeys::Generate(c.folder, c.name, c.passphrase, c.confirmation);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(r.error().Message().find("secret"), std::string::npos);
  }
  EXPECT_TRUE(support::Entries(dir / "real").empty());
}

TEST_F(GenerateTest, KeyFolder) {
  SKIP_WITHOUT_POSIX_FILES();
  // Missing, with missing parents: made, and the folder itself owner-only
  // even under a permissive umask.
  {
    const fs::path deep = dir / "new" / "home" / ".ssh";
    mode_t old = ::umask(0);
    auto r = sshkeys::Generate(deep.string() + "/", "id", "", "");
    ::umask(old);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->PrivateKeyPath, (deep / "id").string());
    EXPECT_EQ(support::ModeOf(deep), 0700u);
    EXPECT_EQ(support::Entries(deep), (std::vector<std::string>{"id", "id.pub"}));
  }
  // Existing: used as it is, its mode untouched.
  {
    const fs::path open = dir / "open";
    fs::create_directories(open);
    support::SetMode(open, 0755);
    ASSERT_TRUE(sshkeys::Generate(open.string(), "id", "", ""));
    EXPECT_EQ(support::ModeOf(open), 0755u);
  }
  // A link to a folder, a dangling link, a file: refused, nothing written.
  fs::create_directories(dir / "target");
  fs::create_symlink(dir / "target", dir / "linked");
  fs::create_symlink(dir / "missing", dir / "dangling");
  support::WriteFile(dir / "file", "not a folder");
  struct Case {
    std::string folder, error;
  };
  const std::vector<Case> cases{
      {(dir / "linked").string(), "the key folder is a link, so the key was not written"},
      {(dir / "linked").string() + "/", "the key folder is a link, so the key was not written"},
      {(dir / "dangling").string(), "the key folder is a link, so the key was not written"},
      {(dir / "file").string(), "the key folder is not a directory"},
  };
  for (const Case& c : cases) {
    auto r = sshkeys::Generate(c.folder, "id", "", "");
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error().Message(), c.error) << c.folder;
  }
  EXPECT_TRUE(support::Entries(dir / "target").empty());
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(support::ReadFile(dir / "file"), "not a folder");

  // A folder that cannot be made, and one that cannot be looked at.
  auto under = sshkeys::Generate((dir / "file" / "sub").string(), "id", "", "");
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().Message().rfind("could not open the key folder: ", 0), 0u) << under.error().Message();
}

TEST(DefaultDirectoryTest, FollowsHome) {
  // HOME and POSIX home paths; Windows finds the home through USERPROFILE
  // and the platform's own rules.
  SKIP_WITHOUT_POSIX_FILES();
  const char* saved = std::getenv("HOME");
  const std::string restore = saved ? saved : "";
  support::SetEnv("HOME", "/home/someone/");
  EXPECT_EQ(*sshkeys::DefaultDirectory(), "/home/someone/.ssh");
  for (const char* blank : {"", "  \t"}) {
    support::SetEnv("HOME", blank);
    auto r = sshkeys::DefaultDirectory();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "could not find the home folder for the SSH key");
    EXPECT_EQ(sshkeys::PickerStartFolder(), "");
  }
  support::TempDir home;
  support::SetEnv("HOME", home.path().string());
  EXPECT_EQ(sshkeys::PickerStartFolder(), home.path().string());
  fs::create_directories(home / ".ssh");
  EXPECT_EQ(sshkeys::PickerStartFolder(), (home / ".ssh").string());
  support::SetEnv("HOME", (home / "absent").string());
  EXPECT_EQ(sshkeys::PickerStartFolder(), "");
  // The key's paths go to the page as UTF-8 text.
  support::SetEnv("HOME", "/home/caf\xe9");
  auto latin1 = sshkeys::DefaultDirectory();
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().Message(),
            "the home folder's path is not valid UTF-8, so the SSH key paths could not be shown");
  support::SetEnv("HOME", restore);
}

// A write that fails after the private key file was created removes it:
// the file system's size limit stops the write half-way.
TEST_F(GenerateTest, FailedWriteLeavesNoFile) {
  fs::create_directories(sshDir());
  auto cap = support::FileSizeCap::Set(64);
  if (!cap) GTEST_SKIP() << support::kFileSizeCapSkipMessage;
  auto r = sshkeys::Generate(sshDir().string(), "id", "", "");
  cap.reset();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "could not save the private key: write " + (sshDir() / "id").string() +
                                     ": File too large");
  EXPECT_TRUE(support::Entries(sshDir()).empty());
}

// The second file's failures: taken in the meantime (a collision naming only
// the public file), or not writable; either way the new private key file is
// gone afterwards.
TEST_F(GenerateTest, PublicKeyFailureRemovesThePrivateKey) {
  fs::create_directories(sshDir());
  const std::string folder = sshDir().string();
  touch("raced.pub");
  auto raced = sshkeys::WriteKeyPair(folder, "raced", "PRIVATE", "ssh-ed25519 AAAA");
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().Message(),
            "A public key file named raced already exists. Choose a different name, such as raced_2.");
  const auto* rec = raced.error().Find<sshkeys::CollisionError>();
  ASSERT_NE(rec, nullptr);
  EXPECT_FALSE(rec->PrivateExists);
  EXPECT_TRUE(rec->PublicExists);
  EXPECT_EQ(support::Entries(sshDir()), (std::vector<std::string>{"raced.pub"}));
  EXPECT_EQ(support::ReadFile(sshDir() / "raced.pub"), "existing raced.pub\n");

  touch("taken");
  auto first = sshkeys::WriteKeyPair(folder, "taken", "PRIVATE", "ssh-ed25519 AAAA");
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Find<sshkeys::CollisionError>()->PrivateExists);
  EXPECT_FALSE(first.error().Find<sshkeys::CollisionError>()->PublicExists);
  EXPECT_EQ(support::ReadFile(sshDir() / "taken"), "existing taken\n");

  auto cap = support::FileSizeCap::Set(16);
  if (!cap) GTEST_SKIP() << support::kFileSizeCapSkipMessage;
  auto big = sshkeys::WriteKeyPair(folder, "big", "small", std::string(100, 'p'));
  cap.reset();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(),
            "could not save the public key: write " + (sshDir() / "big.pub").string() + ": File too large");
  EXPECT_EQ(support::Entries(sshDir()), (std::vector<std::string>{"raced.pub", "taken"}));
}

}  // namespace
