// The path and name rules, table by table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/errors.h"
#include "files/listing.h"
#include "files/paths.h"

namespace {

using files::Side;
// A path that cannot be used and a name that is refused have separate messages; the tables rely on
// that to tell which check failed.
const std::string kInvalid = "the path is invalid";
const std::string kNotAllowed = "the file name is not allowed";

// "" in want means the call must fail with wantErr.
struct PathCase {
  std::string in;
  std::string want;
  // This field decides the outcome: when it is empty the call must succeed and return want, even
  // if want is itself "", as for the empty path in CleanLocal.
  std::string wantErr = "";
};

// fn may be any callable that takes the text and returns a result holding a string. A failed
// ASSERT leaves only this helper, so the rest of that table is skipped; a wrong value is an EXPECT
// and lets the table go on.
template <class F>
void runPathTable(const char* what, F fn, const std::vector<PathCase>& cases) {
  for (const PathCase& c : cases) {
    auto r = fn(c.in);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << what << "(" << c.in << "): " << r.error().Message();
      EXPECT_EQ(*r, c.want) << what << "(" << c.in << ")";
    } else {
      ASSERT_FALSE(r) << what << "(" << c.in << ") gave " << *r;
      EXPECT_EQ(r.error().Message(), c.wantErr) << what << "(" << c.in << ")";
    }
  }
}

// Remote text is trimmed, backslashes become slashes, and the result is rooted and cleaned: "
// docs/../tmp/  " becomes "docs/../tmp/" and then "/tmp". A ".." at the root stays there. The
// length limit is 4096 bytes including the slash, so "/" with 4095 letters passes and one letter
// more fails.
TEST(FilesPaths, NormalizeRemote) {
  runPathTable("normalizeRemote", files::normalizeRemote,
               {
                   {"/", "/"},
                   {"/srv/data/", "/srv/data"},
                   {"//srv///data", "/srv/data"},
                   {"  docs/../tmp/  ", "/tmp"},
                   {"C:\\data\\x", "/C:/data/x"},
                   {"/../../etc", "/etc"},
                   {"/a/./b/../c", "/a/c"},
                   {"..", "/"},
                   {"x", "/x"},
                   {"", "", kInvalid},
                   {"   ", "", kInvalid},
                   {std::string("/a\0b", 4), "", kInvalid},
                   {"/" + std::string(4095, 'a'), "/" + std::string(4095, 'a')},
                   {"/" + std::string(4096, 'a'), "", kInvalid},
                   {std::string(1 << 20, 'x'), "", kInvalid},
               });
}

TEST(FilesPaths, CleanLocal) {
  // The rule is passed in rather than taken from the build, so the Linux and the Windows table
  // both run on either system.
  auto posix = [](std::string_view t) { return files::cleanLocalFor(t, platform::LocalNameRule::Posix); };
  runPathTable("cleanLocal", posix,
               {
                   {"", ""},
                   {"drives://", "drives://"},
                   {"/", "/"},
                   {"/home/me/", "/home/me"},
                   {"/home//me/./docs/..", "/home/me"},
                   {"/../..", "/"},
                   {"/a b/ c ", "/a b/ c "},  // never trimmed
                   {"relative/path", "", "the local path must be absolute"},
                   {"../../etc/passwd", "", "the local path must be absolute"},
                   {" /home", "", "the local path must be absolute"},
                   {std::string("/a\0b", 4), "", kInvalid},
                   {"/" + std::string(4096, 'a'), "", kInvalid},
               });
}

// Backslashes become slashes and the drive letter is written in upper case. A path needs letter,
// colon and separator to be absolute: "C:" and "C:relative" depend on the drive's current folder
// and are refused, as is "\Users", which names no drive. Climbing stops at the drive, so
// "D:\..\.." gives "D:/".
TEST(FilesPaths, CleanLocalWindows) {
  auto windows = [](std::string_view t) { return files::cleanLocalFor(t, platform::LocalNameRule::Windows); };
  runPathTable("cleanLocal", windows,
               {
                   {"", ""},
                   {"drives://", "drives://"},
                   {"C:\\", "C:/"},
                   {"c:/", "C:/"},
                   {"C:\\Users\\me\\", "C:/Users/me"},
                   {"C:/Users//me/./Docs/..", "C:/Users/me"},
                   {"D:\\..\\..", "D:/"},
                   {"Z:\\tmp\\Grüße 日本", "Z:/tmp/Grüße 日本"},
                   {"C:", "", "the local path must be absolute"},
                   {"C:relative", "", "the local path must be absolute"},
                   {"/home/me", "", "the local path must be absolute"},
                   {"\\Users", "", "the local path must be absolute"},
                   {"1:/x", "", "the local path must be absolute"},
                   {std::string("C:/a\0b", 6), "", kInvalid},
               });
  using R = platform::LocalNameRule;
  // A root is its own parent. The slash after the drive is kept, because "C:" alone would not
  // count as absolute.
  EXPECT_EQ(files::localDirFor("C:/", R::Windows), "C:/");
  EXPECT_EQ(files::localDirFor("C:/Users", R::Windows), "C:/");
  EXPECT_EQ(files::localDirFor("C:/Users/me", R::Windows), "C:/Users");
  EXPECT_EQ(files::localDirFor("/home/me", R::Posix), "/home");
  EXPECT_EQ(files::localDirFor("/home", R::Posix), "/");
}

TEST(FilesPaths, ResolveRemote) {
  struct Case {
    // home is the folder that relative input is joined to; an empty one counts as "/".
    std::string home, in, want, wantErr = "";
  };
  // Relative text goes under home and is then cleaned, so "../other" from "/home/me" gives
  // "/home/other". Text starting with a letter, a colon and a separator counts as absolute and is
  // rooted with its case kept: "c:\backup" becomes "/c:/backup". A digit is no drive letter, so
  // "1:/x" stays relative.
  for (const Case& c : std::vector<Case>{
           {"/home/me", "", "/home/me"},
           {"", "", "/"},
           {"/home/me", "docs", "/home/me/docs"},
           {"/home/me", " docs/x/ ", "/home/me/docs/x"},
           {"/home/me", "../other", "/home/other"},
           {"/home/me", "/", "/"},
           {"/home/me", "/srv", "/srv"},
           {"/home/me", "C:/backup", "/C:/backup"},
           {"/home/me", "c:\\backup", "/c:/backup"},
           {"/home/me", "1:/x", "/home/me/1:/x"},
           {"", "docs", "/docs"},
           {"/home/me", std::string("a\0", 2), "", kInvalid},
           {"/home/me", std::string(5000, 'a'), "", kInvalid},
       }) {
    auto r = files::resolveRemote(c.home, c.in);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.wantErr);
    }
  }
}

// Which rules accept a name: base, remote, local on Linux, local on Windows.
TEST(FilesPaths, NameRules) {
  struct Case {
    std::string name;
    // A name accepted by one of the last three rules must also pass base, which holds what is
    // refused on both sides. In this table remote and posix agree on each name, and windows is the
    // stricter one.
    bool base, remote, posix, windows;
  };
  // The two sides of the length limit: 255 bytes are accepted and 256 refused by all four rules.
  const std::string n255(255, 'n'), n256(256, 'n');
  // Windows keeps device names for itself in any case and with any extension, hence "Com3" and
  // "nul.txt". The match is on the whole stem: "COM10", "console" and "aux_file" only begin like
  // one and pass. Control characters are refused under each rule, including U+0085, which takes
  // two bytes in UTF-8.
  for (const Case& c : std::vector<Case>{
           {"report.pdf", true, true, true, true},
           {"report: Q1?.pdf", true, true, true, false},
           {"a:b", true, true, true, false},
           {"a<b>", true, true, true, false},
           {"say \"hi\"", true, true, true, false},
           {"pipe|star*", true, true, true, false},
           {"trailing.", true, true, true, false},
           {"trailing ", true, true, true, false},
           {"AUX", true, true, true, false},
           {"aux.log", true, true, true, false},
           {"LPT9.txt", true, true, true, false},
           {"nul.txt", true, true, true, false},
           {"Com3", true, true, true, false},
           {"COM10", true, true, true, true},
           {"COM0", true, true, true, true},
           {"console", true, true, true, true},
           {"aux_file", true, true, true, true},
           {".hidden", true, true, true, true},
           {"naïve – ünïcödé", true, true, true, true},
           {"\xff\xfe", true, true, true, true},  // not UTF-8: allowed
           {n255, true, true, true, true},
           {n256, false, false, false, false},
           {"", false, false, false, false},
           {".", false, false, false, false},
           {"..", false, false, false, false},
           {"a/b", false, false, false, false},
           // A backslash is an ordinary character except on Windows, as long
           // as no backslash-separated part could leave the folder.
           {"a\\b", true, true, true, false},
           {"x\\", true, true, true, false},
           {"..\\up", false, false, false, false},
           {"a\\..\\..\\b", false, false, false, false},
           {"a\\.", false, false, false, false},
           {std::string("a\0b", 3), false, false, false, false},
           {"a\rb", false, false, false, false},
           {"a\nb", false, false, false, false},
           {"tab\there", false, false, false, false},
           {"del\x7f", false, false, false, false},
           {"c1\xc2\x85", false, false, false, false},  // U+0085
           {"nbsp\xc2\xa0", true, true, true, true},     // U+00A0 is no control
       }) {
    // Checks the message of a refusal on the way, so that a name turned down for some other reason
    // does not pass as the expected false.
    auto verdict = [](const common::Status& s) {
      if (!s) {
        EXPECT_EQ(s.error().Message(), kNotAllowed);
      }
      return s.ok();
    };
    // The names go in untrimmed: "trailing " keeps its space, which is what the Windows rule
    // objects to.
    EXPECT_EQ(verdict(files::baseComponent(c.name)), c.base) << c.name;
    EXPECT_EQ(verdict(files::safeRemoteComponent(c.name)), c.remote) << c.name;
    EXPECT_EQ(verdict(files::safeLocalComponentFor(c.name, platform::LocalNameRule::Posix)), c.posix) << c.name;
    EXPECT_EQ(verdict(files::safeLocalComponentFor(c.name, platform::LocalNameRule::Windows)), c.windows) << c.name;
    // This build's local rule: Linux's, or Windows' in the Windows build.
    const bool posix = platform::NameRuleForLocalFiles() == platform::LocalNameRule::Posix;
    // Ties the function without a rule argument to the column for this build; the calls above test
    // both columns everywhere.
    EXPECT_EQ(files::safeLocalComponent(c.name).ok(), posix ? c.posix : c.windows) << c.name;
  }
  // validSingleName tests the trimmed name; a typed backslash is meant as a
  // separator and stays refused.
  EXPECT_TRUE(files::validSingleName("  name  ", Side::Local));
  // The same name passes safeRemoteComponent in the table above. The two checks differ on purpose:
  // this one is for a name somebody types, that one for a name that already exists.
  EXPECT_FALSE(files::validSingleName("a\\b", Side::Remote));
  EXPECT_FALSE(files::validSingleName("a\\b", Side::Local));
  // Nothing is left after trimming, so this is the empty name.
  EXPECT_FALSE(files::validSingleName("   ", Side::Remote));
  EXPECT_FALSE(files::validSingleName(std::string(1 << 20, 'x'), Side::Local));
}

TEST(FilesPaths, ValidRelAndJoins) {
  // The local half joins under folders of the build's own kind: the same
  // folders on drive C: where local paths are Windows's.
  const bool posix = platform::NameRuleForLocalFiles() == platform::LocalNameRule::Posix;
  // Puts the drive in front of an absolute path in the Windows build, so "/srv/data" becomes
  // "C:/srv/data" and "/" becomes "C:/". Both folder and want go through it, which lets one table
  // serve both builds.
  auto onDrive = [&](const std::string& p) {
    if (posix) return p;
    std::string out = "C:";
    out += p;
    return out;
  };
  struct Case {
    std::string folder, rel, want;  // want "" = refused
  };
  // A relative path is checked part by part and refused, not cleaned. Even "a/./b" and "a//b",
  // which would stay inside the folder, are turned down, and so is "a\..\..\b", whose parts would
  // climb out where a backslash separates.
  for (const Case& c : std::vector<Case>{
           {"/srv/data", "x", "/srv/data/x"},
           {"/srv/data", "photos/2024/a.jpg", "/srv/data/photos/2024/a.jpg"},
           {"/", "etc", "/etc"},
           {"/srv/data", "x/../../etc", ""},
           {"/srv/data", "..", ""},
           {"/srv/data", "../x", ""},
           {"/srv/data", "/etc", ""},
           {"/srv/data", "a//b", ""},
           {"/srv/data", "a/./b", ""},
           {"/srv/data", "a\\..\\..\\b", ""},
           {"/srv/data", "", ""},
           {"/srv/data", ".", ""},
           {"/srv/data", std::string("a\0b", 3), ""},
       }) {
    // Each case runs through both joins, which must agree on what is refused; the accepted names
    // here are legal on both systems.
    auto remote = files::safeRemoteJoin(c.folder, c.rel);
    auto local = files::safeLocalJoin(onDrive(c.folder), c.rel);
    if (c.want.empty()) {
      EXPECT_FALSE(remote) << c.rel;
      EXPECT_FALSE(local) << c.rel;
      // EXPECT_FALSE does not stop the test, so the guard keeps error() from being called on a
      // result that holds a path.
      if (!remote) {
        EXPECT_EQ(remote.error().Message(), kNotAllowed);
      }
    } else {
      ASSERT_TRUE(remote) << c.rel << ": " << remote.error().Message();
      ASSERT_TRUE(local) << c.rel << ": " << local.error().Message();
      EXPECT_EQ(*remote, c.want);
      EXPECT_EQ(*local, onDrive(c.want));
    }
  }
  // A local name Windows refuses is a legal Linux part.
  EXPECT_EQ(bool(files::safeLocalJoin(onDrive("/home/me"), "Q1: report?.pdf")), posix);
  // The folder itself must be usable.
  for (const char* bad : {"", "drives://", "relative"}) {
    // Here the name is fine and the folder is not, hence the message about the path and not the
    // one about the name.
    auto r = files::safeLocalJoin(bad, "x");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), kInvalid);
  }
  // 5000 bytes exceed the 4096 that a remote path may have.
  EXPECT_FALSE(files::safeRemoteJoin(std::string(5000, 'a'), "x"));
  EXPECT_TRUE(files::validRel("a/b/c", Side::Remote));
  // The final slash leaves an empty last part, which is refused like the one in "a//b".
  EXPECT_FALSE(files::validRel("a/b/", Side::Remote));
}

// transferBase gives the name an entry will have on the other side. side says where the path comes
// from, while the name is checked by the rules of where it goes: "a:b" from a local folder is
// accepted in the Windows build too, but "report: Q1?.pdf" from the server is refused there.
TEST(FilesPaths, TransferBaseAndParents) {
  struct Case {
    std::string path;
    Side side;
    std::string want;  // "" = refused
  };
  // Local paths in this computer's own form; a name the server allows may
  // still be one Windows refuses.
  const bool posix = platform::NameRuleForLocalFiles() == platform::LocalNameRule::Posix;
  // The local cases need a folder that is absolute in this build, or they would all be refused for
  // the wrong reason.
  const std::string home = posix ? "/home/me" : "C:/Users/me";
  // A root has no last part to take a name from, so "/" is called "root" and a drive is called by
  // its letter. Trailing slashes are dropped first: "/photos/" gives "photos".
  for (const Case& c : std::vector<Case>{
           {home + "/report.pdf", Side::Local, "report.pdf"},
           {home + "/photos/", Side::Local, "photos"},
           {posix ? "/" : "C:/", Side::Local, posix ? "root" : "C"},
           {home + "/a:b", Side::Local, "a:b"},  // fine on a server
           {"relative", Side::Local, ""},
           {"drives://", Side::Local, ""},
           {"/srv/data/report: Q1?.pdf", Side::Remote, posix ? "report: Q1?.pdf" : ""},
           {"/", Side::Remote, "root"},
           {"C:\\backup\\db", Side::Remote, "db"},
           {"/srv/with\nnewline", Side::Remote, ""},
       }) {
    auto r = files::transferBase(c.path, c.side);
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.path;
    } else {
      ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.path;
    }
  }

  using P = files::Parent;
  // The second value says whether there is a level above. The volume list is the top of the local
  // side, so it is its own parent and gives false.
  EXPECT_EQ(files::parentLocal(""), (P{"drives://", false}));
  EXPECT_EQ(files::parentLocal("drives://"), (P{"drives://", false}));
  if (platform::NameRuleForLocalFiles() == platform::LocalNameRule::Posix) {
    // A local root still has the volume list above it; the server's "/" further down has nothing,
    // so it returns itself with false.
    EXPECT_EQ(files::parentLocal("/"), (P{"drives://", true}));
    EXPECT_EQ(files::parentLocal("/home"), (P{"/", true}));
    EXPECT_EQ(files::parentLocal("/home/me"), (P{"/home", true}));
  } else {
    EXPECT_EQ(files::parentLocal("C:\\"), (P{"drives://", true}));
    EXPECT_EQ(files::parentLocal("C:/Users"), (P{"C:/", true}));
    EXPECT_EQ(files::parentLocal("C:/Users/me"), (P{"C:/Users", true}));
  }
  EXPECT_EQ(files::parentRemote("/"), (P{"/", false}));
  // A path that cannot be used falls back to the root instead of failing. The explicit length is
  // needed to pass one NUL byte rather than an empty string.
  EXPECT_EQ(files::parentRemote(std::string("\0", 1)), (P{"/", false}));
  EXPECT_EQ(files::parentRemote("/srv"), (P{"/", true}));
  EXPECT_EQ(files::parentRemote("/srv/data/"), (P{"/srv", true}));
}

TEST(FilesPaths, HiddenTemporaryNamesAndSortOrder) {
  // The prefix alone does not hide a file: ".zevrin-notes.txt" has it and stays visible, so users'
  // own files are not lost from the listing.
  EXPECT_TRUE(files::isHiddenTempName(".zevrin-0123456789abcdef.partial"));
  EXPECT_FALSE(files::isHiddenTempName(".zevrin-notes.txt"));
  EXPECT_FALSE(files::isHiddenTempName("zevrin-0123.partial"));

  // "link" has IsLink but not IsDir, so it has to land among the files. Capitals and accented
  // letters are mixed in to show that neither kind of entry is sorted by raw bytes.
  std::vector<files::Entry> entries{{.Name = "b"}, {.Name = "A"}, {.Name = "c", .IsDir = true},
                                    {.Name = "B", .IsDir = true}, {.Name = "link", .IsLink = true},
                                    {.Name = "Ärger"}, {.Name = "zebra"}, {.Name = "Émile", .IsDir = true}};
  files::sortEntries(entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.Name);
  // Folders come first, then each group is ordered without regard to case: "A" before "b". There
  // is no language-specific order, so an accented letter follows the whole plain alphabet, and
  // "Ärger" comes after "zebra".
  EXPECT_EQ(names, (std::vector<std::string>{"B", "c", "Émile", "A", "b", "link", "zebra", "Ärger"}));
  // Lower-casing reaches beyond ASCII to accented Latin, Greek and Cyrillic, and accents are kept.
  // It goes letter by letter: the last sigma of "ΣΑΣ" becomes "σ" like the first, not the form
  // Greek uses at the end of a word.
  EXPECT_EQ(files::sortKey("ÀÉÎ ΣΑΣ ДОМ ŁÓDŹ Ÿ"), "àéî σασ дом łódź ÿ");
}

}  // namespace
