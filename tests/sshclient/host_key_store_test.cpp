// The host-key store over real files: first use, approval, changed and
// revoked keys, forgetting, and the user's OpenSSH file that must never be
// written. Keys come from ssh-keygen and reach the check function as the SSH
// client would hand them over.
#include "sshclient/host_key_store.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/logger.h"
#include "common/text.h"
#include "platform/file.h"
#include "sshclient/host_address.h"
#include "sshclient/test_helpers.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace sshclient {
namespace {
namespace fs = std::filesystem;

using support::ModeOf;

// Files in dir whose names start with prefix.
std::vector<std::string> named(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  }
  return out;
}

class HostKeyStoreTest : public sshclienttest::HostKeysTest {
 protected:
  std::shared_ptr<HostKeyStore> open(std::vector<std::string> extra = {}) {
    auto s = NewHostKeyStore(path, extra);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }
  // Runs one fresh check as a dial would: a new callback, then the key.
  common::Status dial(HostKeyStore& store, const std::string& hostPort, const std::string& keyName) {
    auto cb = store.Callback();
    if (!cb) return std::move(cb).error();
    return (*cb)(hostPort, "127.0.0.1:22", key(keyName));
  }
  static const HostKeyError* refusal(const common::Status& s) { return s ? nullptr : s.error().Find<HostKeyError>(); }

  support::TempDir dir;
  fs::path configDir = dir / "config/Zevrin/Connect";
  std::string path = (configDir / "known_hosts").string();
  std::string userFile = (dir / "home/.ssh/known_hosts").string();
};
TEST_F(HostKeyStoreTest, NewCreatesOwnerOnlyFolderAndFile) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Path(), path);
  // On Windows the owner-only access list stands for these modes; the
  // platform's own tests check it.
  if (support::PosixFiles()) {
    EXPECT_EQ(ModeOf(dir / "config"), 0700u);
    EXPECT_EQ(ModeOf(configDir), 0700u);
    EXPECT_EQ(ModeOf(path), 0600u);
  }
  EXPECT_EQ(support::ReadFile(path), "");

  // An existing file is opened, never truncated.
  support::WriteFile(path, "# kept\n");
  ASSERT_TRUE(open());
  EXPECT_EQ(support::ReadFile(path), "# kept\n");

  auto empty = NewHostKeyStore("", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "known hosts path is required");

  support::WriteFile(dir / "plain", "x");
  auto underFile = NewHostKeyStore((dir / "plain/known_hosts").string(), {});
  ASSERT_FALSE(underFile);
  EXPECT_EQ(underFile.error().Message().rfind("create known hosts directory: ", 0), 0u) << underFile.error().Message();

  fs::create_directories(dir / "folder/known_hosts");
  auto onFolder = NewHostKeyStore((dir / "folder/known_hosts").string(), {});
  ASSERT_FALSE(onFolder);
  EXPECT_EQ(onFolder.error().Message().rfind("create known hosts file: open ", 0), 0u) << onFolder.error().Message();
}

TEST_F(HostKeyStoreTest, UnknownKeyWaitsForApprovalThenIsAccepted) {
  struct Case {
    const char* host;
    int port;
    const char* address;
  };
  for (const Case& c : {Case{"example.test", 22, "example.test"}, Case{"example.test", 2222, "[example.test]:2222"},
                        Case{"fe80::1", 2200, "[fe80::1]:2200"}}) {
    SCOPED_TRACE(c.address);
    fs::remove(path);
    auto store = open();
    std::string hostPort = common::JoinHostPort(c.host, c.port);
    auto cb = store->Callback();
    ASSERT_TRUE(cb);
    common::Status first = (*cb)(hostPort, "127.0.0.1:22", key("ed"));
    const HostKeyError* e = refusal(first);
    ASSERT_NE(e, nullptr) << (first ? "accepted" : first.error().Message());
    EXPECT_EQ(e->kind, "unknown");
    EXPECT_EQ(e->address, c.address);
    EXPECT_EQ(e->keyType, "ssh-ed25519");
    EXPECT_EQ(e->fingerprint, keygenFingerprint("ed"));
    EXPECT_EQ(e->line, std::string(c.address) + " " + text("ed"));
    EXPECT_EQ(first.error().Message(), "SSH host " + std::string(c.address) + " is not trusted yet. ssh-ed25519 fingerprint " +
                                           keygenFingerprint("ed") + ".");
    auto pending = store->Pending(HostAddress(c.host, c.port));
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->fingerprint, e->fingerprint);

    // Approval by the host:port text the dial used names the same entry.
    ASSERT_TRUE(store->Approve(hostPort, e->fingerprint));
    EXPECT_FALSE(store->Pending(c.address));
    EXPECT_EQ(support::ReadFile(path), std::string(c.address) + " " + text("ed") + "\n");
    EXPECT_EQ(sshclienttest::KeygenFind(c.address, path).exitCode, 0);

    EXPECT_TRUE(dial(*store, hostPort, "ed"));
    // A check already handed out keeps the contents it was made with.
    EXPECT_TRUE(refusal((*cb)(hostPort, "127.0.0.1:22", key("ed"))));
  }
}

TEST_F(HostKeyStoreTest, ApproveRefusesWrongOrMissingEntries) {
  auto store = open();
  const HostKeyError* e = nullptr;
  common::Status s = dial(*store, "example.test:22", "ed");
  ASSERT_NE(e = refusal(s), nullptr);
  std::string fp = e->fingerprint;
  std::string flipped = fp;
  for (char& ch : flipped) {
    if (std::isalpha(static_cast<unsigned char>(ch)) && ch != 'S' && ch != 'H' && ch != 'A') {
      ch = std::islower(static_cast<unsigned char>(ch)) ? static_cast<char>(std::toupper(ch)) : static_cast<char>(std::tolower(ch));
      break;
    }
  }
  ASSERT_NE(flipped, fp);

  auto caseDiffers = store->Approve("example.test", flipped);
  ASSERT_FALSE(caseDiffers);
  EXPECT_EQ(caseDiffers.error().Message(), "the SSH host key fingerprint does not match the key waiting for approval");
  EXPECT_TRUE(store->Pending("example.test"));
  EXPECT_EQ(support::ReadFile(path), "");

  auto otherHost = store->Approve("example.test:2222", fp);
  ASSERT_FALSE(otherHost);
  EXPECT_EQ(otherHost.error().Message(), "no matching SSH host key is waiting for approval");

  // Pending keys live in memory only: a new store (a restart) has none.
  auto restarted = open();
  auto afterRestart = restarted->Approve("example.test", fp);
  ASSERT_FALSE(afterRestart);
  EXPECT_EQ(afterRestart.error().Message(), "no matching SSH host key is waiting for approval");

  ASSERT_TRUE(store->Approve("example.test", fp));
  auto again = store->Approve("example.test", fp);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "no matching SSH host key is waiting for approval");
}

TEST_F(HostKeyStoreTest, LaterRefusalReplacesThePendingKey) {
  auto store = open();
  common::Status first = dial(*store, "example.test:22", "ed");
  common::Status second = dial(*store, "example.test:22", "ed2");
  ASSERT_TRUE(refusal(first) && refusal(second));
  EXPECT_EQ(store->Pending("example.test")->fingerprint, refusal(second)->fingerprint);
  EXPECT_FALSE(store->Approve("example.test", refusal(first)->fingerprint));
  ASSERT_TRUE(store->Approve("example.test", refusal(second)->fingerprint));
  EXPECT_EQ(support::ReadFile(path), "example.test " + text("ed2") + "\n");
}

TEST_F(HostKeyStoreTest, ApproveAppendsOnceAndMendsAMissingLineFeed) {
  struct Case {
    std::string before;  // written after the refusal, before Approve
    std::string after;
  };
  std::string line = "example.test " + text("ed");
  const Case cases[] = {
      {"# no final line feed", "# no final line feed\n" + line + "\n"},
      {"other.test " + text("rsa") + "\r\n", "other.test " + text("rsa") + "\r\n" + line + "\n"},
      {"\t" + line + "  \r\n# after\n", "\t" + line + "  \r\n# after\n"},  // already there: nothing written
      {line, line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    auto store = open();
    support::WriteFile(path, "");
    common::Status s = dial(*store, "example.test:22", "ed");
    ASSERT_TRUE(refusal(s));
    support::WriteFile(path, c.before);
    ASSERT_TRUE(store->Approve("example.test", refusal(s)->fingerprint));
    EXPECT_EQ(support::ReadFile(path), c.after);
    EXPECT_FALSE(store->Pending("example.test"));
  }
}

TEST_F(HostKeyStoreTest, ChangedKeyNamesTheStoredKeysAndStoresNothing) {
  auto store = open();
  support::WriteFile(path, "# mine\nexample.test " + text("rsa") + "\n");
  common::Status s = dial(*store, "example.test:22", "ed");
  const HostKeyError* e = refusal(s);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, "changed");
  EXPECT_EQ(e->address, "example.test");
  EXPECT_EQ(e->fingerprint, keygenFingerprint("ed"));
  EXPECT_EQ(e->expectedFingerprint, keygenFingerprint("rsa"));
  EXPECT_EQ(e->expectedFile, path);
  EXPECT_EQ(s.error().Message(), "SSH host key for example.test has changed. The connection was refused and the stored key "
                                 "was not replaced. Presented " +
                                     keygenFingerprint("ed") + ". Expected " + keygenFingerprint("rsa") +
                                     ". Stored key file: " + path + ".");
  EXPECT_FALSE(store->Pending("example.test"));
  EXPECT_FALSE(store->Approve("example.test", e->fingerprint));

  // Several stored keys are listed in file order.
  support::WriteFile(path, "example.test " + text("rsa") + "\n*.test " + text("ecdsa") + "\n");
  common::Status two = dial(*store, "example.test:22", "ed");
  ASSERT_TRUE(refusal(two));
  EXPECT_EQ(refusal(two)->expectedFingerprint, keygenFingerprint("rsa") + ", " + keygenFingerprint("ecdsa"));
}

TEST_F(HostKeyStoreTest, UsersFileIsHonouredButNeverWritten) {
  fs::create_directories(fs::path(userFile).parent_path());
  std::string userContent = "# user's own\nexample.test " + text("rsa") + "\ntrusted.test " + text("ed") +
                            "\n@revoked * " + text("ecdsa") + "\n";
  support::WriteFile(userFile, userContent);
  fs::last_write_time(userFile, fs::file_time_type::clock::now() - std::chrono::hours(48));
  // The time as the file keeps it, which may be coarser than the time set
  // (the C library on Windows sets whole seconds).
  const auto old = fs::last_write_time(userFile);
  auto store = open({userFile});
  ASSERT_EQ(store->ExtraPaths(), std::vector<std::string>{userFile});

  EXPECT_TRUE(dial(*store, "trusted.test:22", "ed"));

  common::Status changed = dial(*store, "example.test:22", "ed");
  ASSERT_TRUE(refusal(changed));
  EXPECT_EQ(refusal(changed)->expectedFile, userFile);
  EXPECT_NE(changed.error().Message().find(" Stored key file: " + userFile + "."), std::string::npos);

  common::Status revoked = dial(*store, "[anything.test]:2222", "ecdsa");
  ASSERT_TRUE(refusal(revoked));
  EXPECT_EQ(refusal(revoked)->kind, "revoked");
  EXPECT_EQ(revoked.error().Message(), "SSH host key for [anything.test]:2222 is revoked. The connection was refused.");

  // Forgetting touches the program's file only; the host stays changed.
  common::Status unknown = dial(*store, "new.test:22", "ed");
  ASSERT_TRUE(store->Approve("new.test", refusal(unknown)->fingerprint));
  ASSERT_TRUE(store->Forget("example.test"));
  ASSERT_TRUE(store->Forget("trusted.test"));
  EXPECT_EQ(refusal(dial(*store, "example.test:22", "ed"))->kind, "changed");
  EXPECT_TRUE(dial(*store, "trusted.test:22", "ed"));

  EXPECT_EQ(support::ReadFile(userFile), userContent);
  EXPECT_EQ(fs::last_write_time(userFile), old);
  EXPECT_TRUE(named(fs::path(userFile).parent_path(), "known_hosts.").empty());
  EXPECT_TRUE(named(fs::path(userFile).parent_path(), ".knownhosts-").empty());
}

// Keeps every line logged, in order.
class RecordingLog : public common::Logger {
 public:
  void Log(std::string_view message) override {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(message);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu);
    return lines;
  }

 private:
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(HostKeyStoreTest, MalformedLinesAreSkippedAndLoggedOncePerRead) {
  fs::create_directories(fs::path(userFile).parent_path());
  struct Case {
    std::string user;  // the user's OpenSSH file
    std::string own;   // the program's file
    std::string logged;
  };
  const Case cases[] = {
      {"broken.test ssh-ed25519\n", "", userFile + ":2: missing key data"},
      {"# c\n@bogus x " + text("ed") + "\nbroken.test\n", "", userFile + ":3: unknown marker \"@bogus\" (and 1 more)"},
      {"", "a.test ssh-ed25519 AAAA$AAA\n", path + ":1: invalid key: decode key: illegal base64 data at input byte 4"},
      {"x y\n", "\n\nz\n", path + ":3: missing key type (and 1 more)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    support::WriteFile(userFile, "good.test " + text("ed") + "\n" + c.user + "later.test " + text("rsa") + "\n");
    auto store = open({userFile});
    auto log = std::make_shared<RecordingLog>();
    store->SetLog(log);
    support::WriteFile(path, c.own + "mine.test " + text("ecdsa") + "\n");

    EXPECT_TRUE(dial(*store, "good.test:22", "ed"));
    EXPECT_TRUE(dial(*store, "later.test:22", "rsa"));
    EXPECT_TRUE(dial(*store, "mine.test:22", "ecdsa"));
    common::Status changed = dial(*store, "later.test:22", "ed");
    ASSERT_NE(refusal(changed), nullptr);
    EXPECT_EQ(refusal(changed)->kind, "changed");

    // One line per read: dial() reads once per call.
    auto lines = log->Lines();
    ASSERT_EQ(lines.size(), 4u);
    for (const std::string& line : lines) EXPECT_EQ(line, "known hosts: skipped malformed line " + c.logged);
  }
}

TEST_F(HostKeyStoreTest, VanishedUserFileReadsAsEmpty) {
  fs::create_directories(fs::path(userFile).parent_path());
  support::WriteFile(userFile, "theirs.test " + text("ed") + "\n");
  auto store = open({userFile});
  ASSERT_EQ(store->ExtraPaths(), std::vector<std::string>{userFile});
  support::WriteFile(path, "mine.test " + text("rsa") + "\n");
  EXPECT_TRUE(dial(*store, "theirs.test:22", "ed"));

  fs::remove(userFile);
  EXPECT_TRUE(dial(*store, "mine.test:22", "rsa"));
  common::Status gone = dial(*store, "theirs.test:22", "ed");
  ASSERT_NE(refusal(gone), nullptr);
  EXPECT_EQ(refusal(gone)->kind, "unknown");

  // The program's own file is another matter: it is made at start and
  // its loss is reported.
  fs::remove(path);
  auto cb = store->Callback();
  ASSERT_FALSE(cb);
  EXPECT_EQ(cb.error().Message().rfind("read known hosts: open " + path + ": ", 0), 0u) << cb.error().Message();
  EXPECT_TRUE(platform::IsNotExist(cb.error())) << cb.error().Message();
}

TEST_F(HostKeyStoreTest, ForgetKeepsMalformedLinesVerbatim) {
  auto store = open();
  std::string before = "hosta ssh-ed25519\n"                  // too few fields
                       "hosta ssh-ed25519 AAAA$AAA extra\r\n"  // bad key data
                       "hosta " + text("ed") + "\n"             // the host's line
                       "|1|abc|def " + text("ed") + "\n"        // bad hashed name
                       "hosta,hostb ssh-rsa " + text("ed").substr(text("ed").find(' ') + 1) + "\n"  // wrong type
                       "other.test " + text("rsa") + "\n";
  support::WriteFile(path, before);
  ASSERT_TRUE(store->Forget("hosta"));
  EXPECT_EQ(support::ReadFile(path), "hosta ssh-ed25519\n"
                                     "hosta ssh-ed25519 AAAA$AAA extra\r\n"
                                     "|1|abc|def " + text("ed") + "\n"
                                     "hosta,hostb ssh-rsa " + text("ed").substr(text("ed").find(' ') + 1) + "\n"
                                     "other.test " + text("rsa") + "\n");
  EXPECT_EQ(refusal(dial(*store, "hosta:22", "ed"))->kind, "unknown");
}

TEST_F(HostKeyStoreTest, ForDialGivesTheKeyTypesOfTheSameReading) {
  fs::create_directories(fs::path(userFile).parent_path());
  support::WriteFile(userFile, "[srv.test]:2222 " + text("ecdsa") + "\n");
  auto store = open({userFile});
  support::WriteFile(path, "[srv.test]:2222 " + text("rsa") + "\nsrv.test " + text("ed") + "\n");
  auto forDial = store->ForDial();
  ASSERT_TRUE(forDial) << forDial.error().Message();
  // Later changes are not seen by what was handed out.
  support::WriteFile(path, "");
  EXPECT_EQ(forDial->keyTypes("srv.test:2222"), (std::vector<std::string>{"ssh-rsa", "ecdsa-sha2-nistp256"}));
  EXPECT_EQ(forDial->keyTypes("srv.test:22"), std::vector<std::string>{"ssh-ed25519"});
  EXPECT_EQ(forDial->keyTypes("srv.test"), std::vector<std::string>{"ssh-ed25519"});
  EXPECT_TRUE(forDial->keyTypes("new.test:22").empty());
  EXPECT_TRUE(forDial->check("srv.test:2222", "127.0.0.1:2222", key("rsa")));
}

TEST_F(HostKeyStoreTest, ExtraPathsDroppedAtStartStayIgnored) {
  std::string later = (dir / "later_known_hosts").string();
  std::string folder = (dir / "a_folder").string();
  fs::create_directories(folder);
  auto store = open({"", path, later, folder});
  EXPECT_TRUE(store->ExtraPaths().empty());

  support::WriteFile(later, "example.test " + text("rsa") + "\n");
  fs::remove(folder);
  support::WriteFile(folder, "example.test " + text("rsa") + "\n");
  const HostKeyError* e = nullptr;
  common::Status s = dial(*store, "example.test:22", "ed");
  ASSERT_NE(e = refusal(s), nullptr);
  EXPECT_EQ(e->kind, "unknown");
}

TEST_F(HostKeyStoreTest, ForgetRemovesTheHostsLinesOnly) {
  std::string hashedFile = (dir / "hashed").string();
  support::WriteFile(hashedFile, "hosta " + text("ed") + "\n");
  ASSERT_TRUE(sshclienttest::KeygenHash(hashedFile));
  std::string hashed = support::ReadFile(hashedFile);
  ASSERT_EQ(hashed.rfind("|1|", 0), 0u);

  std::string before = "# header\n\nhosta,hostb " + text("ed") + "\r\n@revoked hosta " + text("ecdsa") +
                       "\n[hosta]:2222 " + text("rsa") + "\n  # indented comment\nother.test " + text("ed") + "\n" +
                       hashed + "*.hosta " + text("ed") + "\nhosta " + text("ed2") + " comment";
  auto store = open();
  support::WriteFile(path, before);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(refusal(dial(*store, "hosta:22", "rsa")));
  ASSERT_TRUE(refusal(dial(*store, "new.test:22", "rsa")));

  ASSERT_TRUE(store->Forget("hosta:22"));
  EXPECT_EQ(support::ReadFile(path), "# header\n\n@revoked hosta " + text("ecdsa") + "\n[hosta]:2222 " + text("rsa") +
                                         "\n  # indented comment\nother.test " + text("ed") + "\n" + hashed + "*.hosta " +
                                         text("ed") + "\n");
  EXPECT_FALSE(store->Pending("hosta"));
  EXPECT_TRUE(store->Pending("new.test"));
  if (support::PosixFiles()) {
    EXPECT_EQ(ModeOf(path), 0600u);
  }
  EXPECT_TRUE(named(configDir, "known_hosts.").empty());
  EXPECT_TRUE(named(configDir, ".knownhosts-").empty());

  ASSERT_TRUE(store->Forget("[hosta]:2222"));
  EXPECT_EQ(support::ReadFile(path).find("[hosta]:2222"), std::string::npos);

  // The hashed line still holds hosta's key, so hosta stays known.
  EXPECT_TRUE(dial(*store, "hosta:22", "ed"));

  fs::remove(path);
  auto missing = store->Forget("hosta");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("read known hosts: ", 0), 0u);
}

TEST_F(HostKeyStoreTest, AtomicWriteReplacesTheFileAndKeepsItOnFailure) {
  auto store = open();
  support::WriteFile(path, "old\n");
  ASSERT_TRUE(WriteFileAtomic(path, "new\n"));
  EXPECT_EQ(support::ReadFile(path), "new\n");
  if (support::PosixFiles()) {
    EXPECT_EQ(ModeOf(path), 0600u);
  }
  EXPECT_EQ(named(configDir, "known_hosts"), std::vector<std::string>{"known_hosts"});

  // The old copy cannot be moved aside: a folder with content holds its
  // ".bak" name. The previous file stays under its own name.
  fs::create_directories(path + ".bak/inside");
  auto blocked = WriteFileAtomic(path, "newer\n");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(support::ReadFile(path), "new\n");
  EXPECT_TRUE(named(configDir, ".knownhosts-").empty());
  fs::remove_all(path + ".bak");

  // The final rename cannot put a file where a folder is; the folder and
  // what it holds stay, and no temporary file is left.
  std::string target = (configDir / "target").string();
  fs::create_directories(target + "/inside");
  auto onFolder = WriteFileAtomic(target, "data\n");
  ASSERT_FALSE(onFolder);
  EXPECT_EQ(onFolder.error().Message().rfind("rename ", 0), 0u) << onFolder.error().Message();
  EXPECT_TRUE(fs::is_directory(target + "/inside"));
  EXPECT_TRUE(named(configDir, ".knownhosts-").empty());
}

TEST_F(HostKeyStoreTest, CheckHandlesHostTextsWithoutPortsAndBadPorts) {
  auto store = open();
  struct Case {
    const char* hostPort;
    const char* address;
  };
  for (const Case& c : {Case{"plain.test", "plain.test"}, Case{"fe80::2", "fe80::2"}, Case{"[fe80::3]:22", "fe80::3"}}) {
    common::Status s = dial(*store, c.hostPort, "ed");
    ASSERT_TRUE(refusal(s)) << c.hostPort;
    EXPECT_EQ(refusal(s)->address, c.address);
    EXPECT_TRUE(store->Pending(c.address));
  }
  common::Status bad = dial(*store, "plain.test:http", "ed");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(refusal(bad));
  EXPECT_EQ(bad.error().Message(), "verify SSH host key for [plain.test]:http: invalid port \"http\"");
}

TEST_F(HostKeyStoreTest, ChecksRunConcurrentlyAndOutliveTheStoreHandle) {
  auto store = open();
  auto cb = store->Callback();
  ASSERT_TRUE(cb);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::string host = "h" + std::to_string(t) + "-" + std::to_string(i % 10) + ".test";
        common::Status s = (*cb)(host + ":22", "127.0.0.1:22", key(i % 2 ? "ed" : "ed2"));
        EXPECT_TRUE(refusal(s));
        if (i % 10 == 9) (void)store->Approve("h" + std::to_string(t) + "-0.test", keygenFingerprint("ed2"));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) {
    EXPECT_TRUE(store->Pending("h" + std::to_string(t) + "-5.test"));
  }

  // The check keeps the store alive after the caller dropped its handle.
  std::weak_ptr<HostKeyStore> weak = store;
  store.reset();
  ASSERT_FALSE(weak.expired());
  EXPECT_TRUE(refusal((*cb)("late.test:22", "127.0.0.1:22", key("ed"))));
  EXPECT_TRUE(weak.lock()->Pending("late.test"));
}

}  // namespace
}  // namespace sshclient
