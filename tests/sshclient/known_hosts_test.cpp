// known_hosts reading and matching. Patterns are cross-checked with
// ssh-keygen -F on the same file, and hashed files are made by ssh-keygen -H,
// so the program reads the user's files the way ssh(1) does.
#include "sshclient/known_hosts.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/file.h"
#include "sshclient/host_address.h"
#include "sshclient/test_helpers.h"
#include "support/temp_dir.h"

namespace sshclient {
namespace {

using sshclienttest::KeygenFind;

class KnownHostsTest : public sshclienttest::HostKeysTest {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    std::string p = (dir / name).string();
    support::WriteFile(p, content);
    return p;
  }

  support::TempDir dir;
};

TEST_F(KnownHostsTest, PatternsMatchAsSshKeygenFindsThem) {
  struct Case {
    const char* patterns;
    const char* host;
    int port;
    bool match;
  };
  const Case cases[] = {
      {"example.com", "example.com", 22, true},
      {"example.com", "example.com", 2222, false},
      {"example.com", "other.com", 22, false},
      {"[example.com]:2222", "example.com", 2222, true},
      {"[example.com]:2222", "example.com", 22, false},
      {"[example.com]:2222", "example.com", 2223, false},
      {"[example.com]:22", "example.com", 22, false},
      {"*.example.com", "a.example.com", 22, true},
      {"*.example.com", "example.com", 22, false},
      {"*.example.com", "a.example.com", 2222, false},
      {"[*.example.com]:2222", "b.example.com", 2222, true},
      {"[*.example.com]:2222", "b.example.com", 22, false},
      {"[example.com]:*", "example.com", 2222, true},
      {"*", "example.com", 2222, true},
      {"host?", "host1", 22, true},
      {"host?", "host12", 22, false},
      {"10.0.0.*", "10.0.0.7", 22, true},
      {"a.test,b.test", "b.test", 22, true},
      {"a.test,b.test", "c.test", 22, false},
      {"a.test,[b.test]:2200", "b.test", 2200, true},
      {"*.example.com,!bad.example.com", "good.example.com", 22, true},
      {"*.example.com,!bad.example.com", "bad.example.com", 22, false},
      {"!bad.example.com,*", "bad.example.com", 22, false},
      {"!bad.example.com", "good.example.com", 22, false},
      {"Example.COM", "example.com", 22, true},
      {"example.com", "EXAMPLE.com", 22, true},
      {"fe80::1", "fe80::1", 22, true},
      {"[fe80::1]:2222", "fe80::1", 2222, true},
      {"[fe80::1]:2222", "fe80::1", 22, false},
  };
  PublicKey k = key("ed");
  for (const Case& c : cases) {
    std::string name = HostAddress(c.host, c.port);
    SCOPED_TRACE(std::string(c.patterns) + " for " + name);
    std::string file = write("kh", std::string(c.patterns) + " " + text("ed") + " comment here\n");

    auto kh = KnownHosts::Read({file});
    ASSERT_TRUE(kh) << kh.error().Message();
    auto check = kh->Check(common::JoinHostPort(c.host, c.port), k);
    ASSERT_TRUE(check) << check.error().Message();
    EXPECT_EQ(check->outcome, c.match ? HostKeyOutcome::Accepted : HostKeyOutcome::Mismatch);
    EXPECT_TRUE(check->known.empty());

    support::CommandResult found = KeygenFind(name, file);
    EXPECT_EQ(found.exitCode, c.match ? 0 : 1) << "ssh-keygen disagrees:\n" << found.out;
  }
}

TEST_F(KnownHostsTest, HashedNamesFromSshKeygenMatchForAnyPort) {
  std::string file = write("kh", "example.com " + text("ed") + "\n" + "[example.com]:2222 " + text("ed") + "\n" +
                                     "a.test,b.test " + text("ed") + "\n");
  ASSERT_TRUE(sshclienttest::KeygenHash(file));
  std::string hashed = support::ReadFile(file);
  ASSERT_EQ(hashed.find("example.com"), std::string::npos) << hashed;
  ASSERT_EQ(hashed.rfind("|1|", 0), 0u) << hashed;

  auto kh = KnownHosts::Read({file});
  ASSERT_TRUE(kh) << kh.error().Message();
  struct Case {
    const char* hostPort;
    bool match;
  };
  for (const Case& c : {Case{"example.com:22", true}, Case{"[example.com]:2222", true}, Case{"a.test:22", true},
                        Case{"b.test:22", true}, Case{"Example.Com:22", true}, Case{"example.com:2223", false},
                        Case{"a.test:2222", false}, Case{"example.org:22", false}}) {
    SCOPED_TRACE(c.hostPort);
    auto check = kh->Check(c.hostPort, key("ed"));
    ASSERT_TRUE(check);
    EXPECT_EQ(check->outcome, c.match ? HostKeyOutcome::Accepted : HostKeyOutcome::Mismatch);
  }
  // A hashed line for the host that holds another key makes it "changed".
  auto other = kh->Check("example.com:22", key("ed2"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->outcome, HostKeyOutcome::Mismatch);
  ASSERT_EQ(other->known.size(), 1u);
  EXPECT_EQ(other->known[0].line, 1);
}

TEST_F(KnownHostsTest, RevokedKeyIsRefusedForEveryHostBeforeAnyMatch) {
  std::string accepting = write("mine", "example.com " + text("ed") + "\n");
  std::string revoking = write("user", "# revoked on every host\n@revoked unrelated.test " + text("ed") + "\n");
  auto kh = KnownHosts::Read({accepting, revoking});
  ASSERT_TRUE(kh) << kh.error().Message();
  for (const char* hostPort : {"example.com:22", "[other.test]:2222", "unrelated.test:22"}) {
    SCOPED_TRACE(hostPort);
    auto check = kh->Check(hostPort, key("ed"));
    ASSERT_TRUE(check);
    EXPECT_EQ(check->outcome, HostKeyOutcome::Revoked);
  }
  // Another key for the same host is judged by the plain lines only.
  auto check = kh->Check("example.com:22", key("ed2"));
  ASSERT_TRUE(check);
  EXPECT_EQ(check->outcome, HostKeyOutcome::Mismatch);
  ASSERT_EQ(check->known.size(), 1u);
  EXPECT_EQ(check->known[0].file, accepting);
}

TEST_F(KnownHostsTest, CertificateAuthorityLinesNeverMatchAPlainKey) {
  std::string file = write("kh", "@cert-authority *.example.com " + text("ed") + "\n");
  auto kh = KnownHosts::Read({file});
  ASSERT_TRUE(kh) << kh.error().Message();
  for (const char* name : {"ed", "ed2"}) {
    SCOPED_TRACE(name);
    auto check = kh->Check("a.example.com:22", key(name));
    ASSERT_TRUE(check);
    EXPECT_EQ(check->outcome, HostKeyOutcome::Mismatch);
    EXPECT_TRUE(check->known.empty());  // unknown, not changed
  }
}

TEST_F(KnownHostsTest, MismatchListsEveryMatchingLineInFileOrderAcrossFiles) {
  // A key type this program cannot use is kept as an opaque blob.
  std::vector<std::uint8_t> blob;
  for (std::string_view s : {std::string_view("sk-ssh-ed25519@openssh.com"), std::string_view("0123456789abcdef0123456789abcdef"),
                             std::string_view("ssh:")}) {
    auto n = static_cast<std::uint32_t>(s.size());
    blob.insert(blob.end(), {0, 0, 0, static_cast<std::uint8_t>(n)});
    blob.insert(blob.end(), s.begin(), s.end());
  }
  std::string opaque = "sk-ssh-ed25519@openssh.com " + Base64Encode(blob);
  std::string first = write("first", "# mine\nexample.com " + text("rsa") + "\nother.com " + text("ed2") + "\n");
  std::string second = write("second", "\n*.com,!other.com " + text("ecdsa") + "\n[example.com]:2222 " + text("ed2") +
                                           "\nexample.com " + opaque + " security key\n");
  auto kh = KnownHosts::Read({first, second});
  ASSERT_TRUE(kh) << kh.error().Message();

  auto check = kh->Check("example.com:22", key("ed"));
  ASSERT_TRUE(check);
  ASSERT_EQ(check->outcome, HostKeyOutcome::Mismatch);
  ASSERT_EQ(check->known.size(), 3u);
  EXPECT_EQ(check->known[0].key, key("rsa"));
  EXPECT_EQ(check->known[0].file, first);
  EXPECT_EQ(check->known[0].line, 2);
  EXPECT_EQ(check->known[1].key, key("ecdsa"));
  EXPECT_EQ(check->known[1].file, second);
  EXPECT_EQ(check->known[1].line, 2);
  EXPECT_EQ(check->known[2].key.type, "sk-ssh-ed25519@openssh.com");
  EXPECT_EQ(check->known[2].line, 4);

  PublicKey presented{"sk-ssh-ed25519@openssh.com", blob};
  auto accepted = kh->Check("example.com:22", presented);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->outcome, HostKeyOutcome::Accepted);
}

TEST_F(KnownHostsTest, MalformedLinesAreSkippedWithFileAndLine) {
  std::string ed = text("ed");
  std::string edData = ed.substr(ed.find(' ') + 1);
  struct Case {
    std::string content;
    int line;
    const char* message;
  };
  const Case cases[] = {
      {"example.com ssh-ed25519\n", 1, "missing key data"},
      {"# comment\n\n   \nexample.com\n", 4, "missing key type"},
      {"@revoked\n", 1, "missing host patterns"},
      {"example.com ssh-ed25519 AAAA$AAA\n", 1, "invalid key: decode key: illegal base64 data at input byte 4"},
      {"example.com ssh-rsa " + edData + "\n", 1, "invalid key: key data is of type \"ssh-ed25519\", not \"ssh-rsa\""},
      {"ok.test " + ed + "\n|1|abc|def " + ed + "\n", 2, "invalid hashed host name \"|1|abc|def\""},
      {"|2|c2FsdA==|aGFzaA== " + ed + "\n", 1, "invalid hashed host name"},
      {"@bogus example.com " + ed + "\n", 1, "unknown marker \"@bogus\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::string good = write("good", "fine.test " + ed + "\n");
    // A line after the bad one still counts.
    std::string bad = write("bad", c.content + "after.test " + text("rsa") + "\n");
    auto kh = KnownHosts::Read({good, bad});
    ASSERT_TRUE(kh) << kh.error().Message();
    ASSERT_EQ(kh->Skipped().size(), 1u);
    EXPECT_EQ(kh->Skipped()[0].file, bad);
    EXPECT_EQ(kh->Skipped()[0].line, c.line);
    EXPECT_NE(kh->Skipped()[0].why.find(c.message), std::string::npos) << kh->Skipped()[0].why;

    for (auto [hostPort, name] : {std::pair{"fine.test:22", "ed"}, std::pair{"after.test:22", "rsa"}}) {
      auto check = kh->Check(hostPort, key(name));
      ASSERT_TRUE(check);
      EXPECT_EQ(check->outcome, HostKeyOutcome::Accepted) << hostPort;
    }
  }
}

TEST_F(KnownHostsTest, TellsKeyLinesFromTheRest) {
  std::string ed = text("ed");
  struct Case {
    std::string line;
    bool keyLine;
  };
  const Case cases[] = {
      {"example.com " + ed, true},
      {"example.com " + ed + " a comment", true},
      {"@revoked * " + ed, true},
      {"", false},
      {"# example.com " + ed, false},
      {"example.com ssh-ed25519", false},
      {"example.com ssh-ed25519 AAAA$AAA", false},
      {"@bogus example.com " + ed, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsKnownHostsKeyLine(c.line), c.keyLine) << c.line;
}

TEST_F(KnownHostsTest, MissingFileFailsUnlessReadAsEmpty) {
  std::string absent = (dir / "absent").string();
  auto missing = KnownHosts::Read({absent});
  ASSERT_FALSE(missing);
  // The cause is checked by its type, the wording after the path being the
  // system's ("No such file or directory" on Linux, "File not found" on Windows).
  EXPECT_EQ(missing.error().Message().rfind("open " + absent + ": ", 0), 0u) << missing.error().Message();
  EXPECT_TRUE(platform::IsNotExist(missing.error())) << missing.error().Message();

  std::string good = write("good", "fine.test " + text("ed") + "\n");
  auto empty = KnownHosts::Read({KnownHostsFile{good, IfMissing::Fail}, KnownHostsFile{absent, IfMissing::ReadAsEmpty}});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->Entries().size(), 1u);

  // Only absence reads as empty; a file that is there but unreadable fails.
  auto folder = KnownHosts::Read({KnownHostsFile{dir.path().string(), IfMissing::ReadAsEmpty}});
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().Message().find(dir.path().string()), std::string::npos);
}

TEST_F(KnownHostsTest, KeyTypesListTheHostsKeysOnceInFileOrder) {
  std::string file = write("kh", "# keys\n[example.com]:2222 " + text("rsa") + "\n" +        //
                                     "example.com " + text("ecdsa") + "\n" +                 //
                                     "[example.com]:2222,other.test " + text("ed") + "\n" +  //
                                     "[example.com]:2222 " + text("ed2") + "\n" +           //
                                     "@revoked [example.com]:2222 " + text("ecdsa") + "\n" +
                                     "@cert-authority [example.com]:2222 " + text("ecdsa") + "\n");
  auto kh = KnownHosts::Read({file});
  ASSERT_TRUE(kh) << kh.error().Message();
  struct Case {
    const char* hostPort;
    std::vector<std::string> types;
  };
  const Case cases[] = {
      {"example.com:2222", {"ssh-rsa", "ssh-ed25519"}},
      {"example.com:22", {"ecdsa-sha2-nistp256"}},
      {"other.test:22", {"ssh-ed25519"}},
      {"unknown.test:22", {}},
      {"example.com:http", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kh->KeyTypes(c.hostPort), c.types) << c.hostPort;
  }
}

TEST_F(KnownHostsTest, CheckRefusesAddressesThatDoNotSplit) {
  auto parsed = KnownHosts::Parse("", "empty");
  auto* kh = &parsed;
  for (const char* bad : {"example.com:http", "example.com:0", "example.com:65536", "example.com:", "[fe80::1",
                          "fe80::1", "example.com"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(kh->Check(bad, key("ed")));
  }
  EXPECT_TRUE(kh->Check("[fe80::1]:65535", key("ed")));
}

TEST(HostAddress, GivesTheKnownHostsForm) {
  struct Case {
    const char* host;
    int port;
    const char* want;
  };
  for (const Case& c : {Case{"example", 22, "example"}, Case{"example", 0, "example"}, Case{"example", -5, "example"},
                        Case{"example", 2222, "[example]:2222"}, Case{"fe80::1", 2222, "[fe80::1]:2222"},
                        Case{"[fe80::1]", 2222, "[fe80::1]:2222"}, Case{"fe80::1", 22, "fe80::1"},
                        Case{"[fe80::1]", 0, "fe80::1"}, Case{"127.0.0.1", 8022, "[127.0.0.1]:8022"}}) {
    EXPECT_EQ(HostAddress(c.host, c.port), c.want) << c.host << " " << c.port;
  }
}

TEST(NormalizeAddress, SplitsHostAndPortAndDefaultsTo22) {
  struct Case {
    const char* text;
    const char* want;
  };
  for (const Case& c : {Case{"example:22", "example"}, Case{"example", "example"}, Case{"example:2222", "[example]:2222"},
                        Case{"[example]:2222", "[example]:2222"}, Case{"[example]:22", "example"},
                        Case{"[fe80::1]:22", "fe80::1"}, Case{"fe80::1", "fe80::1"}, Case{"[fe80::1]", "fe80::1"},
                        Case{"[fe80::1]:443", "[fe80::1]:443"}, Case{"Example:22", "Example"}}) {
    EXPECT_EQ(NormalizeAddress(c.text), c.want) << c.text;
  }
}

TEST_F(KnownHostsTest, WrittenLinesAreFoundBySshKeygen) {
  std::string line = KnownHostLine({"example.com:2222", "fe80::1", "other.test"}, key("ed"));
  EXPECT_EQ(line, "[example.com]:2222,fe80::1,other.test " + text("ed"));
  std::string file = write("kh", line + "\n");
  for (const char* name : {"[example.com]:2222", "fe80::1", "other.test"}) {
    EXPECT_EQ(KeygenFind(name, file).exitCode, 0) << name;
  }
  EXPECT_EQ(KeygenFind("example.com", file).exitCode, 1);
}

}  // namespace
}  // namespace sshclient
