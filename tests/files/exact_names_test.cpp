// Names that a careless path handling would hide or change: bytes that are
// not UTF-8, white space at the end, a backslash. Every one is listed, its
// path argument survives the page's JSON, and every operation given that
// argument acts on that very file, checked on disk beside decoys that a
// trimmed, converted or replaced path would name instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "files/paths.h"
#include "platform/local_fs.h"
#include "support/files.h"
#include "transfer_fixture.h"

namespace filestest {
namespace {

namespace fs = std::filesystem;
using files::Side;

const std::string kLatin = "caf\xe9.txt";  // Latin-1, not UTF-8
const std::string kTrail = "a ";
const std::string kBack = "x\\y";
const std::string kDir = "d\xe9 ";  // a folder: Latin-1 and a trailing space
// What the page shows for kLatin, and a real file of that name.
const std::string kLatinShown = "caf\xef\xbf\xbd.txt";

TEST(FilesPathArguments, EveryPathComesBackExactlyAndTypedTextIsStillCleaned) {
  const bool posixLocal = platform::NameRuleForLocalFiles() == platform::LocalNameRule::Posix;
  struct Case {
    std::string path;
    Side side;
    bool plain;  // travels as itself
  };
  for (const Case& c : std::vector<Case>{
           {"/srv/data/report.pdf", Side::Remote, true},
           {"/srv/na\xc3\xafve", Side::Remote, true},
           {"/", Side::Remote, true},
           {"", Side::Remote, true},
           {"/srv/" + kLatin, Side::Remote, false},
           {"/srv/" + kTrail, Side::Remote, false},
           {"/srv/ lead", Side::Remote, true},  // only typed text is trimmed, at its ends
           {"/srv/" + kBack, Side::Remote, false},
           {"/srv/" + kDir + "/inner", Side::Remote, false},
           {"/srv/ctl\x1b[31m", Side::Remote, false},
           {"/home/me/" + kTrail, Side::Local, true},
           {"/home/me/" + kBack, Side::Local, true},
           {"/home/me/" + kLatin, Side::Local, false},
           {"/home/me/cr\rlf", Side::Local, false},
           {"C:/Users/me/report.pdf", Side::Local, true},
           {"", Side::Local, true},
           {"drives://", Side::Local, true},
       }) {
    // A local path of the other system's form does not come back as it
    // went: Linux's names are bytes (a trailing space, a backslash, Latin-1
    // are names there), Windows' are drive paths.
    const bool drivePath = c.path.size() > 1 && c.path[1] == ':';
    if (c.side == Side::Local && !c.path.empty() && c.path != files::kDrives && drivePath == posixLocal) {
      continue;
    }
    std::string arg = files::toPathArg(c.path, c.side);
    EXPECT_EQ(arg == c.path, c.plain) << common::Quote(c.path);
    EXPECT_TRUE(common::ValidUTF8(arg)) << common::Quote(c.path);
    if (!c.plain) {
      EXPECT_TRUE(arg.starts_with(files::kExactMark)) << common::Quote(c.path);
      EXPECT_EQ(arg.find('\0'), std::string::npos);
    }
    if (c.path.empty() || c.path == files::kDrives) continue;
    auto back = c.side == Side::Local ? files::localPathArg(arg) : files::remotePathArg("/home/me", arg);
    ASSERT_TRUE(back) << common::Quote(c.path) << ": " << back.error().Message();
    EXPECT_EQ(*back, c.path);
  }

  // Typed text keeps its cleaning; an exact form is never cleaned, and one
  // that is malformed or names no clean absolute path is refused.
  EXPECT_EQ(*files::remotePathArg("/home/me", " docs\\x "), "/home/me/docs/x");
  EXPECT_EQ(*files::remotePathArg("/home/me", ""), "/home/me");
  if (posixLocal) {
    EXPECT_EQ(*files::localPathArg("/home/me/a/../b"), "/home/me/b");
  } else {
    EXPECT_EQ(*files::localPathArg("C:\\Users\\me\\a\\..\\b"), "C:/Users/me/b");
  }
  const std::string mark(files::kExactMark);
  for (const std::string& bad : {mark, mark + "2", mark + "2f6", mark + "2F61", mark + "zz", mark + "2f00",
                                 mark + "61", mark + "2f2e2e", mark + "2f612f2e2e2f62", mark + "2f612f"}) {
    auto remote = files::remotePathArg("/home/me", bad);
    auto local = files::localPathArg(bad);
    ASSERT_FALSE(remote) << common::Quote(bad);
    ASSERT_FALSE(local) << common::Quote(bad);
    EXPECT_EQ(remote.error().Message(), "the path is invalid");
    EXPECT_EQ(local.error().Message(), "the path is invalid");
  }
  EXPECT_EQ(*files::remotePathArg("/", mark + "2f6120"), "/a ");

  EXPECT_EQ(files::displayText(kLatin), kLatinShown);
  EXPECT_EQ(files::displayText("na\xc3\xafve \xff\xfe"), "na\xc3\xafve \xef\xbf\xbd\xef\xbf\xbd");
  for (const char* hidden : {"", ".", "..", "a/b", ".zevrin-0123456789abcdef.partial"}) {
    EXPECT_FALSE(files::listedName(hidden)) << hidden;
  }
  EXPECT_FALSE(files::listedName(std::string("x\0y", 3)));
  for (const std::string& shown : {kLatin, kTrail, kBack, std::string(" "), std::string("...")}) {
    EXPECT_TRUE(files::listedName(shown)) << common::Quote(shown);
  }
}

class ExactNames : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    StartServer();
    MustConnect();
  }

  // The listing as the page gets it: the JSON must be valid UTF-8 (a strict
  // dump throws otherwise) and the page takes its texts from there.
  static nlohmann::json AsPageSeesIt(const files::Listing& l) {
    return nlohmann::json::parse(files::ToJSON(l).dump());
  }

  // The path argument the page hands back for the entry of this name: read
  // from the JSON, where both kLatin and kLatinShown show as kLatinShown.
  static std::string PathOf(const files::Listing& l, const std::string& name) {
    nlohmann::json j = AsPageSeesIt(l);
    for (size_t i = 0; i < l.Entries.size(); ++i) {
      if (l.Entries[i].Name == name) return j["entries"][i]["path"];
    }
    ADD_FAILURE() << "not listed: " << common::Quote(name);
    return std::string();
  }

  // The names kLatin, kTrail, kBack and kDir (holding "inner"), each with
  // content of its own, beside the decoys a changed path would reach.
  void MakeTree(const std::function<void(const std::string&, const std::string*)>& make) {
    const std::string latin = "latin", trail = "trail", back = "back", inner = "inner";
    const std::string decoy = "decoy";
    make(kLatin, &latin);
    make(kTrail, &trail);
    make(kBack, &back);
    make(kDir, nullptr);
    make(kDir + "/inner", &inner);
    make(kLatinShown, &decoy);
    make("a", &decoy);
    make("x", nullptr);
    make("x/y", &decoy);
  }

  // Every file below root with its content, as the file system names it.
  static std::map<std::string, std::string> Files(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& [rel, data] : Tree(root)) out[rel] = data;
    return out;
  }
};

TEST_F(ExactNames, EveryOperationOnAListedEntryActsOnThatExactFileOnBothSides) {
  // The local tree holds a Latin-1 name, a trailing space and a backslash.
  if (!support::ByteNames()) GTEST_SKIP() << support::kByteNamesSkipMessage;
  MkdirShared("names");
  MakeTree([&](const std::string& rel, const std::string* data) { MakeShared("names/" + rel, data); });
  const fs::path remoteTree = Share() / "names";
  const fs::path localTree = Local("names");
  MakeTree([&](const std::string& rel, const std::string* data) {
    if (data) {
      support::WriteFile(localTree / rel, *data);
    } else {
      fs::create_directories(localTree / rel);
    }
  });
  auto list = [&](Side side, const std::string& path) {
    return side == Side::Remote ? manager->ListRemote(path) : manager->ListLocal(path);
  };

  // Listed on both sides, shown with replacement marks, every path exact;
  // into the folder and its parent is where it came from.
  for (Side side : {Side::Remote, Side::Local}) {
    const fs::path tree = side == Side::Remote ? remoteTree : localTree;
    auto l = list(side, tree.string());
    ASSERT_TRUE(l) << l.error().Message();
    nlohmann::json j = AsPageSeesIt(*l);
    std::vector<std::string> shown;
    for (const auto& e : j["entries"]) shown.push_back(e["name"]);
    EXPECT_EQ(shown, (std::vector<std::string>{"d\xef\xbf\xbd ", "x", "a", kTrail, kLatinShown, kLatinShown, kBack}))
        << j.dump();
    for (const auto& e : l->Entries) {
      auto path = side == Side::Remote ? files::remotePathArg("/", e.Path) : files::localPathArg(e.Path);
      ASSERT_TRUE(path) << common::Quote(e.Name);
      EXPECT_EQ(*path, (tree / e.Name).string()) << common::Quote(e.Name);
    }
    auto in = list(side, PathOf(*l, kDir));
    ASSERT_TRUE(in) << in.error().Message();
    ASSERT_EQ(in->Entries.size(), 1u);
    EXPECT_EQ(in->Entries[0].Name, "inner");
    EXPECT_EQ(AsPageSeesIt(*in)["displayPath"], tree.string() + "/d\xef\xbf\xbd ");
    EXPECT_EQ(in->Parent, l->Path);
  }
  auto remote = manager->ListRemote(remoteTree.string());
  auto local = manager->ListLocal(localTree.string());
  ASSERT_TRUE(remote && local);

  // Down: the selection's paths as the page hands them back.
  const std::vector<std::string> chosen{kLatin, kTrail, kBack, kDir};
  std::vector<std::string> selection;
  for (const std::string& name : chosen) selection.push_back(PathOf(*remote, name));
  const fs::path down = Local("down");
  auto batch = manager->Download(selection, down.string());
  ASSERT_TRUE(batch) << batch.error().Message();
  for (const auto& t : WaitEnded(*batch)) EXPECT_EQ(t.Status, State::Completed) << t.Name << ": " << t.Message;
  const std::map<std::string, std::string> want{
      {kLatin, "latin"}, {kTrail, "trail"}, {kBack, "back"}, {kDir, "<dir>"}, {kDir + "/inner", "inner"}};
  EXPECT_EQ(Files(down), want);

  // Up: the local names to a folder on the server, then one file into the
  // exact folder kDir on the server and one back into kDir here.
  selection.clear();
  for (const std::string& name : chosen) selection.push_back(PathOf(*local, name));
  MkdirShared("up");
  batch = manager->Upload(selection, Remote(Share() / "up"));
  ASSERT_TRUE(batch) << batch.error().Message();
  for (const auto& t : WaitEnded(*batch)) EXPECT_EQ(t.Status, State::Completed) << t.Name << ": " << t.Message;
  EXPECT_EQ(Files(Share() / "up"), want);
  batch = manager->Upload({PathOf(*local, kTrail)}, PathOf(*remote, kDir));
  ASSERT_TRUE(batch) << batch.error().Message();
  for (const auto& t : WaitEnded(*batch)) EXPECT_EQ(t.Status, State::Completed) << t.Name << ": " << t.Message;
  EXPECT_EQ(Slurp(remoteTree / kDir / kTrail), "trail");
  batch = manager->Download({PathOf(*remote, kBack)}, PathOf(*local, kDir));
  ASSERT_TRUE(batch) << batch.error().Message();
  for (const auto& t : WaitEnded(*batch)) EXPECT_EQ(t.Status, State::Completed) << t.Name << ": " << t.Message;
  EXPECT_EQ(Slurp(localTree / kDir / kBack), "back");

  // A folder made inside the exact folder, on both sides.
  auto made = manager->CreateRemoteFolder(PathOf(*remote, kDir), "made");
  ASSERT_TRUE(made) << made.error().Message();
  made = manager->CreateLocalFolder(PathOf(*local, kDir), "made");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(fs::is_directory(remoteTree / kDir / "made"));
  EXPECT_TRUE(fs::is_directory(localTree / kDir / "made"));

  // Renamed and deleted: the exact files change, every decoy stays.
  for (Side side : {Side::Remote, Side::Local}) {
    const files::Listing& l = side == Side::Remote ? *remote : *local;
    const fs::path tree = side == Side::Remote ? remoteTree : localTree;
    auto rename = side == Side::Remote ? &files::Manager::RenameRemote : &files::Manager::RenameLocal;
    auto remove = side == Side::Remote ? &files::Manager::DeleteRemote : &files::Manager::DeleteLocal;
    for (const auto& [from, to] : {std::pair{kLatin, "cafe.txt"}, std::pair{kTrail, "trail.txt"}}) {
      auto s = ((*manager).*rename)(PathOf(l, from), to);
      ASSERT_TRUE(s) << common::Quote(from) << ": " << s.error().Message();
    }
    auto s = ((*manager).*remove)({PathOf(l, kBack), PathOf(l, kDir) + ""});
    // The folder is not empty: refused, the file beside it deleted.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "The folder is not empty. Only empty folders can be deleted.");
    EXPECT_EQ(Slurp(tree / "cafe.txt"), "latin");
    EXPECT_EQ(Slurp(tree / "trail.txt"), "trail");
    for (const std::string& gone : {kLatin, kTrail, kBack}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(tree / gone))) << common::Quote(gone);
    }
    EXPECT_EQ(Slurp(tree / kLatinShown), "decoy");
    EXPECT_EQ(Slurp(tree / "a"), "decoy");
    EXPECT_EQ(Slurp(tree / "x" / "y"), "decoy");
    EXPECT_EQ(Slurp(tree / kDir / "inner"), "inner");
  }
  EXPECT_TRUE(Leftovers(Share()).empty());
  EXPECT_TRUE(Leftovers(down).empty());
  EXPECT_TRUE(Leftovers(localTree).empty());
}

}  // namespace
}  // namespace filestest
