/*
 * Drives the profile store against real files in temporary folders and checks three things side by
 * side: what the calls return, the exact bytes on disk, and the names left in the folder. Opening
 * a second store on the same path shows what was really written, apart from what the first one
 * holds in memory. Refusals are matched by their message text, followed in most tests by a check
 * that the file stayed as it was. The tests share no state, so they can run in any order.
 */
#include "profiles/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "common/error.h"

#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using profiles::Profile;
using profiles::Store;
using support::Entries;
using support::ReadFile;
using support::WriteFile;


// Uses EXPECT since gtest's fatal ASSERT macros need a function returning void. A failed open is
// therefore reported here and comes back as null, which callers test before they use the store.
std::unique_ptr<Store> open(const fs::path& p) {
  auto s = Store::Open(p.string());
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// Sets just the fields Save has no default for. The empty ID makes Save treat it as new, and the
// unset ports and times become 22, 8090, 18090, 20 and 30. Tests change one field of it to get the
// case they need.
Profile agentProfile(std::string name) {
  Profile p;
  p.Name = std::move(name);
  p.Type = "backup";
  p.SSHHost = "ssh.example.com";
  p.Username = "admin";
  p.AuthMethod = "agent";
  return p;
}

// Compared byte for byte, so the two-space indent and the closing newline are part of the format.
const char kEmptyFile[] = "{\n  \"profiles\": []\n}\n";

TEST(Store, FirstStartCreatesFolderAndEmptyFile) {
  support::TempDir tmp;
  // Neither "a" nor "b" exists yet, so Open has to make two levels of folders.
  fs::path path = tmp / "a" / "b" / "profiles.json";
  auto store = open(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Path(), path.string());
  EXPECT_TRUE(store->List().empty());
  EXPECT_EQ(ReadFile(path), kEmptyFile);
  // Listing the whole folder also catches a temporary or backup file left behind by the first
  // write.
  EXPECT_EQ(Entries(tmp / "a" / "b"), std::vector<std::string>{"profiles.json"});
}

// The file and the folders the store makes are the user's alone, on first
// start and after every save. On Windows the platform gives them an
// owner-only access list instead, which tests/platform checks.
TEST(Store, FileAndFoldersAreOwnerOnly) {
  SKIP_WITHOUT_POSIX_FILES();
  support::TempDir tmp;
  fs::path path = tmp / "a" / "b" / "profiles.json";
  auto store = open(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(support::ModeOf(path), 0600u);
  // The outer folder is checked as well as the inner one, because each level the store creates
  // needs the mode, not just the last.
  EXPECT_EQ(support::ModeOf(tmp / "a"), 0700u);
  EXPECT_EQ(support::ModeOf(tmp / "a" / "b"), 0700u);
  ASSERT_TRUE(store->Save(agentProfile("saved")));
  // A save that puts a new file in place of the old one brings that new file's mode with it, so
  // the mode is checked again here.
  EXPECT_EQ(support::ModeOf(path), 0600u);
}

TEST(Store, OnlyTheBackupCopyLeftIsPutBackNotStartedOver) {
  support::TempDir tmp;
  fs::path path = tmp / "profiles.json";
  {
    // The inner scope ends this store before the file is moved, so the next one can learn of
    // "kept" from the disk alone.
    auto first = open(path);
    ASSERT_TRUE(first && first->Save(agentProfile("kept")));
  }
  // A replacement cut short after the old file was moved aside.
  const std::string saved = ReadFile(path);
  fs::rename(path, tmp / "profiles.json.bak");

  auto store = open(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->RestoredFrom(), (tmp / "profiles.json.bak").string());
  ASSERT_EQ(store->List().size(), 1u);
  EXPECT_EQ(store->List()[0].Name, "kept");
  EXPECT_EQ(ReadFile(path), saved);
  // The backup was moved back and not copied: its own name is gone from the folder.
  EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{"profiles.json"});
  ASSERT_TRUE(store->Save(agentProfile("added")));
  EXPECT_EQ(open(path)->List().size(), 2u);
  // RestoredFrom tells about one opening. By now the main file is there again, so a later store
  // has nothing to restore and reports an empty path.
  EXPECT_EQ(open(path)->RestoredFrom(), "");
}

// A blank file counts as a store without profiles, not as broken JSON. Opening must not rewrite
// it; the first save is what replaces the white space.
TEST(Store, WhiteSpaceFileOpensEmptyAndStaysUntilFirstSave) {
  support::TempDir tmp;
  fs::path path = tmp / "profiles.json";
  WriteFile(path, " \n\t\r\n ");
  auto store = open(path);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->List().empty());
  EXPECT_EQ(ReadFile(path), " \n\t\r\n ");
  ASSERT_TRUE(store->Save(agentProfile("x")));
  EXPECT_NE(ReadFile(path).find("\"name\": \"x\""), std::string::npos);
}

TEST(Store, BadFilesRefuseToOpenAndStayUntouched) {
  struct Case {
    std::string content;
    std::string want;  // exact text, or the start of it when it ends with "…"
  };
  // A complete profile that passes the checks, so each case built from it is refused for the part
  // it changes.
  const std::string good = R"({"id":"1","name":"Alpha","type":"backup","sshHost":"h","sshPort":22,"username":"u",
    "authMethod":"agent","remoteHost":"127.0.0.1","remotePort":8090,"localPort":18090,"connectTimeoutSec":20,
    "keepaliveSec":30,"maxReconnects":0})";
  // Swaps the first occurrence of one text in the good profile for another and wraps the result in
  // a one-element array. The text must occur there exactly, since replace throws when find returns
  // npos.
  auto with = [&](std::string from, std::string to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return "{\"profiles\":[" + s + "]}";
  };
  // From the outside in: the top-level shape, JSON syntax, field types, then the rules for values.
  // A wrong type is reported by position, counted from 1, while a broken rule is reported by the
  // profile's name with quotes and newlines escaped. A left-out connectTimeoutSec is refused: the
  // 20 that Save would fill in is not applied to a file being read.
  const Case cases[] = {
      {"[]", "profiles file is not valid: the top level must be an object, not an array"},
      {"\"profiles\"", "profiles file is not valid: the top level must be an object, not a string"},
      {"{\"profiles\": [", "profiles file is not valid: [json.exception.parse_error.101] parse error at line 1…"},
      {"{\"profiles\": []} x", "profiles file is not valid: [json.exception.parse_error.101]…"},
      {"{\"profiles\": {}}", "profiles file is not valid: \"profiles\" must be an array, not an object"},
      {with("\"sshPort\":22", "\"sshPort\":\"22\""),
       "profiles file is not valid: profile 1: \"sshPort\" must be an integer, not a string"},
      {with("\"sshPort\":22", "\"sshPort\":0"), "profile \"Alpha\": SSH port must be between 1 and 65535"},
      {with(R"("Alpha","type":"backup","sshHost":"h","sshPort":22)", R"("A\"b\n","type":"backup","sshHost":"h","sshPort":0)"),
       "profile \"A\\\"b\\n\": SSH port must be between 1 and 65535"},
      {with("\"connectTimeoutSec\":20,", ""), "profile \"Alpha\": connection timeout must be between 1 and 120 seconds"},
      {with("\"username\":\"u\"", "\"username\":\" u \""), ""},
  };
  for (const Case& c : cases) {
    support::TempDir tmp;
    fs::path path = tmp / "profiles.json";
    const std::string& content = c.content;
    WriteFile(path, content);
    auto store = Store::Open(path.string());
    if (c.want.empty()) {
      // Stored texts are checked as they are: spaces around a user name pass
      // the trimmed rule and are kept.
      ASSERT_TRUE(store) << store.error().Message();
      EXPECT_EQ((*store)->List().at(0).Username, " u ");
      continue;
    }
    ASSERT_FALSE(store) << content;
    const std::string& got = store.error().Message();
    // The ellipsis takes three bytes in UTF-8, hence the 3 here and in the cut below. Where it is
    // used, the rest of the message is the JSON library's wording, which the test does not pin
    // down.
    if (c.want.size() >= 3 && c.want.compare(c.want.size() - 3, 3, "…") == 0) {
      std::string prefix = c.want.substr(0, c.want.size() - 3);
      EXPECT_EQ(got.substr(0, prefix.size()), prefix) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    // A refused file may be the user's only copy of the data, so it must keep its bytes and gain
    // no neighbour such as a backup or a fresh empty file.
    EXPECT_EQ(ReadFile(path), content);
    EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{"profiles.json"});
  }
}

TEST(Store, OpenFailures) {
  support::TempDir tmp;
  auto empty = Store::Open("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "profile path is required");

  // A plain file where a folder is needed makes mkdir fail for every user, root included, which a
  // permission bit would not.
  WriteFile(tmp / "file", "x");
  auto underFile = Store::Open((tmp / "file" / "sub" / "profiles.json").string());
  ASSERT_FALSE(underFile);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(underFile.error().Message().rfind("create profile directory: mkdir ", 0), 0u) << underFile.error().Message();

  fs::create_directory(tmp / "profiles.json");
  auto isDir = Store::Open((tmp / "profiles.json").string());
  ASSERT_FALSE(isDir);
  // Linux opens a folder and refuses to read it ("read PATH: Is a
  // directory"); Windows refuses to open it ("open PATH: Access denied").
  // The context and the path are the program's own, the rest the system's.
  const std::string& isDirText = isDir.error().Message();
  EXPECT_EQ(isDirText.rfind("read profiles: ", 0), 0u) << isDirText;
  EXPECT_NE(isDirText.find(" " + (tmp / "profiles.json").string() + ": "), std::string::npos) << isDirText;
  // The system error stays available as a type inside the wrapped error, not just as words in its
  // message.
  EXPECT_TRUE(isDir.error().Is<common::ErrnoError>()) << isDirText;
}

TEST(Store, FileFormatByteForByte) {
  support::TempDir tmp;
  fs::path path = tmp / "profiles.json";
  auto store = open(path);
  ASSERT_TRUE(store);

  Profile key = agentProfile("  <Prod> & \"DB\"  ");
  key.Type = "postgres";
  key.AuthMethod = "privatekey";
  key.PrivateKeyPath = " /home/u/.ssh/id_ed25519 ";
  key.SSHPort = 2222;
  key.RemoteHost = "10.0.0.5";
  key.MaxReconnects = 5;
  auto first = store->Save(key);
  ASSERT_TRUE(first) << first.error().Message();
  Profile agent = agentProfile("web");
  // A key path has no use with agent authentication. Save drops it, and the second entry of the
  // expected text has no privateKeyPath line at all.
  agent.PrivateKeyPath = "/dropped";
  auto second = store->Save(agent);
  ASSERT_TRUE(second) << second.error().Message();

  // The ids are random, so they are taken from the saved profiles; everything else, including the
  // order of the keys, is fixed text.
  std::string want = "{\n"
                     "  \"profiles\": [\n"
                     "    {\n"
                     "      \"id\": \"" + first->ID + "\",\n"
                     "      \"name\": \"\\u003cProd\\u003e \\u0026 \\\"DB\\\"\",\n"
                     "      \"type\": \"postgres\",\n"
                     "      \"sshHost\": \"ssh.example.com\",\n"
                     "      \"sshPort\": 2222,\n"
                     "      \"username\": \"admin\",\n"
                     "      \"authMethod\": \"privatekey\",\n"
                     "      \"privateKeyPath\": \"/home/u/.ssh/id_ed25519\",\n"
                     "      \"remoteHost\": \"10.0.0.5\",\n"
                     "      \"remotePort\": 5432,\n"
                     "      \"localPort\": 15432,\n"
                     "      \"connectTimeoutSec\": 20,\n"
                     "      \"keepaliveSec\": 30,\n"
                     "      \"maxReconnects\": 5\n"
                     "    },\n"
                     "    {\n"
                     "      \"id\": \"" + second->ID + "\",\n"
                     "      \"name\": \"web\",\n"
                     "      \"type\": \"backup\",\n"
                     "      \"sshHost\": \"ssh.example.com\",\n"
                     "      \"sshPort\": 22,\n"
                     "      \"username\": \"admin\",\n"
                     "      \"authMethod\": \"agent\",\n"
                     "      \"remoteHost\": \"127.0.0.1\",\n"
                     "      \"remotePort\": 8090,\n"
                     "      \"localPort\": 18090,\n"
                     "      \"connectTimeoutSec\": 20,\n"
                     "      \"keepaliveSec\": 30,\n"
                     "      \"maxReconnects\": 0\n"
                     "    }\n"
                     "  ]\n"
                     "}\n";
  EXPECT_EQ(ReadFile(path), want);
  EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{"profiles.json"});

  // What was written reads back as the same profiles, in file order.
  auto again = open(path);
  ASSERT_TRUE(again);
  // Whole profiles are compared, so a field that is written but not read back, or read back
  // differently, fails here.
  EXPECT_EQ(*again->Get(first->ID), *first);
  EXPECT_EQ(*again->Get(second->ID), *second);

  // Deleting everything writes the empty form again.
  ASSERT_TRUE(store->Delete(first->ID));
  ASSERT_TRUE(store->Delete(second->ID));
  EXPECT_EQ(ReadFile(path), kEmptyFile);
}

TEST(Store, ReadsLooseFiles) {
  support::TempDir tmp;
  fs::path path = tmp / "profiles.json";
  // Keys match whatever their case, the unknown "version" and "comment" are ignored, and a missing
  // maxReconnects becomes 0. Values get no such leniency: the type and the authentication method
  // are in their exact spelling.
  WriteFile(path, R"({"version": 3, "PROFILES": [{"Id": "abc", "NAME": "Loose", "Type": "postgres", "SSHHOST": "h",
    "sshport": 22, "UserName": "u", "AuthMethod": "password", "RemoteHost": "db", "RemotePort": 5432,
    "LocalPort": 15432, "ConnectTimeoutSec": 10, "KeepAliveSec": 15, "comment": "ignored"}]})");
  auto store = open(path);
  ASSERT_TRUE(store);
  auto p = store->Get("abc");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Name, "Loose");
  EXPECT_EQ(p->KeepaliveSec, 15);
  EXPECT_EQ(p->MaxReconnects, 0);

  // An object without a profile list, or with null for it, opens as an empty store. As with the
  // blank file, opening leaves the text alone.
  for (const char* content : {"{}", "{\"profiles\": null}"}) {
    WriteFile(path, content);
    auto s = open(path);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->List().empty()) << content;
    EXPECT_EQ(ReadFile(path), content);
  }
}

TEST(Store, SaveTrimsAppliesDefaultsAndAssignsID) {
  support::TempDir tmp;
  auto store = open(tmp / "profiles.json");
  ASSERT_TRUE(store);
  // The ports and times stay unset on purpose, as that is how a caller asks Save for the defaults.
  Profile in;
  in.Name = " Backup ";
  in.Type = "backup";
  in.SSHHost = "\tssh.example.com ";
  in.Username = " admin";
  in.AuthMethod = "agent";
  auto out = store->Save(in);
  ASSERT_TRUE(out) << out.error().Message();
  // regex_match must cover the whole string, so the id is exactly 32 lower-case hexadecimal
  // digits.
  EXPECT_TRUE(std::regex_match(out->ID, std::regex("[0-9a-f]{32}"))) << out->ID;
  // Starts as a copy of the input, so a field not set below, such as MaxReconnects, has to come
  // back unchanged.
  Profile want = in;
  want.ID = out->ID;
  want.Name = "Backup";
  want.SSHHost = "ssh.example.com";
  want.Username = "admin";
  want.SSHPort = 22;
  want.RemoteHost = "127.0.0.1";
  want.RemotePort = 8090;
  want.LocalPort = 18090;
  want.ConnectTimeoutSec = 20;
  want.KeepaliveSec = 30;
  EXPECT_EQ(*out, want);
  // Save returns the normalised profile, and the stored one must be the same, or a caller would
  // show values the store does not hold.
  EXPECT_EQ(*store->Get(out->ID), want);

  // Ids are fresh for every new profile.
  std::set<std::string> ids{out->ID};
  // The twenty profiles share the name "n": the store tells profiles apart by id and accepts equal
  // names. With the first one that makes 21 ids.
  for (int i = 0; i < 20; ++i) ids.insert(store->Save(agentProfile("n"))->ID);
  EXPECT_EQ(ids.size(), 21u);
}

TEST(Store, SaveRefusalsChangeNothing) {
  support::TempDir tmp;
  fs::path path = tmp / "profiles.json";
  auto store = open(path);
  ASSERT_TRUE(store);
  auto kept = store->Save(agentProfile("kept"));
  ASSERT_TRUE(kept);
  // Taken after one good save, so the final comparison would notice a refused call that wrote to
  // the file or removed the kept profile.
  const std::string before = ReadFile(path);

  // The method is matched exactly; "Agent" is not taken for "agent".
  Profile wrongCase = agentProfile("x");
  wrongCase.AuthMethod = "Agent";
  auto bad = store->Save(wrongCase);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "choose private key, SSH agent, or password authentication");

  // A filled-in ID asks for an update. When no stored profile has it, Save refuses instead of
  // adding a profile under an id the caller chose.
  Profile unknown = agentProfile("x");
  unknown.ID = "0123456789abcdef0123456789abcdef";
  auto missing = store->Save(unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "connection 0123456789abcdef0123456789abcdef was not found");

  auto gone = store->Delete("nope");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "connection nope was not found");
  // The real id without its first character: a lookup takes whole ids, never a part of one.
  auto get = store->Get(kept->ID.substr(1));
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().Message(), "connection " + kept->ID.substr(1) + " was not found");

  EXPECT_EQ(store->List().size(), 1u);
  EXPECT_EQ(ReadFile(path), before);
}

TEST(Store, UpdatesKeepTheirPlaceAndDeleteKeepsOrder) {
  support::TempDir tmp;
  fs::path path = tmp / "profiles.json";
  auto store = open(path);
  ASSERT_TRUE(store);
  std::vector<std::string> ids;
  // Saved as c, a, b, so the order of saving differs from the order of names and the two cannot be
  // confused below.
  for (const char* n : {"c", "a", "b"}) ids.push_back(store->Save(agentProfile(n))->ID);

  Profile update = *store->Get(ids[0]);
  update.Name = "z";
  update.Type = "postgres";
  // Zero asks for the default of the new type. Without this reset, the stored 8090 and 18090 would
  // count as chosen ports and stay on the postgres profile.
  update.RemotePort = 0;
  update.LocalPort = 0;
  auto updated = store->Save(update);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->RemotePort, 5432);
  EXPECT_EQ(updated->LocalPort, 15432);
  ASSERT_TRUE(store->Delete(ids[1]));

  auto reread = open(path);
  ASSERT_TRUE(reread);
  // File order is the order of first saving; List sorts.
  std::string file = ReadFile(path);
  // The first profile is now called "z" yet still stands before "b" in the file, since an update
  // replaces the entry in its place. List gives b, then z.
  EXPECT_LT(file.find(ids[0]), file.find(ids[2]));
  EXPECT_EQ(file.find(ids[1]), std::string::npos);
  auto list = reread->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "b");
  EXPECT_EQ(list[1].Name, "z");
}

// Chains are checked among the stored profiles: every refusal changes
// nothing, the field is written only when set, and a jump host in use
// cannot be deleted.
TEST(Store, JumpHostChains) {
  support::TempDir tmp;
  fs::path path = tmp / "profiles.json";
  auto store = open(path);
  ASSERT_TRUE(store);
  // a <- b <- c <- d <- e: e goes through four jump hosts.
  std::vector<Profile> saved;
  for (const char* n : {"a", "b", "c", "d", "e"}) {
    Profile p = agentProfile(n);
    // The spaces show that Save trims the jump host's id before looking it up; the check after the
    // loop compares the stored form.
    if (!saved.empty()) p.JumpProfileID = " " + saved.back().ID + " ";
    auto s = store->Save(p);
    ASSERT_TRUE(s) << n << ": " << s.error().Message();
    saved.push_back(*s);
  }
  EXPECT_EQ(saved[1].JumpProfileID, saved[0].ID);
  auto chain = store->JumpChainOf(saved[4]);
  ASSERT_TRUE(chain);
  std::vector<std::string> names;
  for (const Profile& p : *chain) names.push_back(p.Name);
  // The chain runs in connection order: "a" is reached directly and "d" is the last stop before
  // "e". The profile asked about is not part of it.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
  const std::string before = ReadFile(path);
  // Written last and only when set: four of the five carry it.
  EXPECT_NE(before.find("\"maxReconnects\": 0,\n      \"jumpProfileId\": \"" + saved[0].ID + "\"\n"), std::string::npos);
  size_t written = 0;
  for (size_t at = before.find("jumpProfileId"); at != std::string::npos; at = before.find("jumpProfileId", at + 1)) ++written;
  EXPECT_EQ(written, 4u);

  // Each profile is built when its case runs, from the chain saved above. In "loop", a would go
  // through c, which already leads over b back to a. In "five hops", f would go through e, d, c, b
  // and a, one more than the four that e itself uses.
  struct Case {
    const char* what;
    std::function<Profile()> make;
    const char* error;
  } cases[] = {
      {"itself", [&] { Profile p = saved[0]; p.JumpProfileID = p.ID; return p; }, "a connection cannot be its own jump host"},
      {"unknown", [&] { Profile p = agentProfile("x"); p.JumpProfileID = std::string(32, 'f'); return p; },
       "the jump host is not a saved connection"},
      {"loop", [&] { Profile p = saved[0]; p.JumpProfileID = saved[2].ID; return p; },
       "the jump host chain loops back to this profile"},
      {"five hops", [&] { Profile p = agentProfile("f"); p.JumpProfileID = saved[4].ID; return p; },
       "a connection can go through at most four jump hosts"},
  };
  for (const Case& c : cases) {
    auto r = store->Save(c.make());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Message(), c.error) << c.what;
  }

  // The message names just "b", whose own field points at this profile. c, d and e depend on it
  // too, but through b.
  auto inUse = store->Delete(saved[0].ID);
  ASSERT_FALSE(inUse);
  EXPECT_EQ(inUse.error().Message(), "this connection is the jump host of \"b\"; choose another jump host for them first");
  // One comparison covers the four refused saves and the refused delete.
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(store->List().size(), 5u);

  // Direct again: the key leaves the file, and the old jump host may go.
  Profile direct = saved[1];
  // Clearing the field on b also shortens the chains of the profiles behind it, while c keeps
  // pointing at b.
  direct.JumpProfileID = "";
  ASSERT_TRUE(store->Save(direct));
  EXPECT_TRUE(store->Delete(saved[0].ID));
  auto reread = open(path);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->Get(saved[1].ID)->JumpProfileID, "");
  EXPECT_EQ(reread->Get(saved[2].ID)->JumpProfileID, saved[1].ID);
}

TEST(Store, ListSortsByLowerCaseNameThenID) {
  support::TempDir tmp;
  fs::path path = tmp / "profiles.json";
  // Builds the entries by hand because Save picks random ids for new profiles, and this test needs
  // known ones to check how ties are settled.
  auto entry = [](std::string id, std::string name) {
    return R"({"id":")" + id + R"(","name":")" + name +
           R"(","type":"backup","sshHost":"h","sshPort":22,"username":"u","authMethod":"agent",
              "remoteHost":"127.0.0.1","remotePort":8090,"localPort":18090,"connectTimeoutSec":20,
              "keepaliveSec":30,"maxReconnects":0})";
  };
  // Neither ids nor names are in order here. The split in "\xc3\x89" "clair" is needed, as a
  // hexadecimal escape would otherwise take the c as one more digit.
  WriteFile(path, "{\"profiles\":[" + entry("5", "beta") + "," + entry("4", "x") + "," + entry("3", "X") + "," +
                      entry("2", "Alpha") + "," + entry("1", "\xc3\xa9lan") + "," + entry("0", "\xc3\x89" "clair") +
                      "," + entry("9", "Zeta") + "]}");
  auto store = open(path);
  ASSERT_TRUE(store);
  std::vector<std::string> names;
  for (const Profile& p : store->List()) names.push_back(p.ID + ":" + p.Name);
  // "X" and "x" are equal in lower case, so the ids decide and 3 comes before 4. The accented
  // names follow "Zeta" because their first byte, 0xc3, is above the ASCII letters; between them,
  // the c of one sorts before the l of the other.
  EXPECT_EQ(names, (std::vector<std::string>{"2:Alpha", "5:beta", "3:X", "4:x", "9:Zeta", "0:\xc3\x89" "clair",
                                             "1:\xc3\xa9lan"}));
  // The store's own order is not changed by sorting.
  EXPECT_EQ(store->Save(*store->Get("5"))->ID, "5");
  EXPECT_LT(ReadFile(path).find("\"id\": \"5\""), ReadFile(path).find("\"id\": \"4\""));
}

TEST(Store, ConcurrentSavesAllLand) {
  support::TempDir tmp;
  fs::path path = tmp / "profiles.json";
  auto store = open(path);
  ASSERT_TRUE(store);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop changes t while earlier threads still
    // run. The store is captured by reference and outlives the threads, which are joined before
    // the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto p = store->Save(agentProfile("t" + std::to_string(t) + "-" + std::to_string(i)));
        EXPECT_TRUE(p);
        // Deletes the profiles for i = 0, 3, 6 and 9, so removals mix with the saves of other
        // threads.
        if (p && i % 3 == 0) {
          EXPECT_TRUE(store->Delete(p->ID));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto reread = open(path);
  ASSERT_TRUE(reread);
  // If two overlapping saves wrote the file out of step with memory, the reopened store would
  // differ from the live one.
  EXPECT_EQ(reread->List(), store->List());
  // Four threads save ten profiles each and delete four of them: 40 - 16 = 24.
  EXPECT_EQ(store->List().size(), 24u);
  EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{"profiles.json"});
}

}  // namespace
