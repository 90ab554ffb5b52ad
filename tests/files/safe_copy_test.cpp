// The local halves of the safe copy, on this computer's file system: the
// open that refuses links and anything but a regular file (a FIFO must not
// hold a worker), and the local commit, which renames over a file in one
// step, never over a folder, and never over a file that appeared when no
// replace was allowed. Every refusal removes the temporary file.
#include <filesystem>

#include "files/errors.h"
#include "files/transfer/safe_copy.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "transfer_fixture.h"

namespace filestest {
namespace {

namespace fs = std::filesystem;
using files::transfer::Replace;

TEST(SafeCopyLocal, OpenNoFollowTakesOnlyRegularFiles) {
  support::TempDir dir;
  const fs::path d = dir.path();
  support::WriteFile(d / "file", "data");
  fs::create_directory(d / "folder");
  // Wine shows the program neither links nor FIFOs: Linux alone has them.
  const bool special = support::PosixFiles();
  if (special) {
    support::MakeSymlink(d / "file", d / "link");
    support::MakeSymlink(d / "nowhere", d / "dangling");
    support::MakeFifo(d / "fifo");
  }
  struct Case {
    const char* name;
    const char* explained;  // "" for success
    bool special;
  } cases[] = {
      {"file", "", false},
      {"link", "Symbolic link skipped.", true},
      {"dangling", "Symbolic link skipped.", true},
      {"folder", "not a regular file", false},
      {"fifo", "not a regular file", true},
      {"missing", "File not found.", false},
  };
  for (const auto& c : cases) {
    if (c.special && !special) continue;
    auto f = files::transfer::openNoFollow((d / c.name).string());
    EXPECT_EQ(files::explain(f ? common::Status() : common::Status(f.error())), c.explained) << c.name;
  }
}

TEST(SafeCopyLocal, CommitRenamesOverFilesOnlyWhenAllowed) {
  support::TempDir dir;
  const fs::path d = dir.path();
  struct Case {
    const char* what;
    const char* existing;  // nullptr: nothing; "<dir>": a folder; else content
    Replace replace;
    const char* explained;
    const char* after;  // content at the destination afterwards
  } cases[] = {
      {"new name", nullptr, Replace::Refused, "", "new"},
      {"replace chosen", "old", Replace::Allowed, "", "new"},
      {"appeared meanwhile", "theirs", Replace::Refused, "A file with that name already exists.", "theirs"},
      {"folder in the way", "<dir>", Replace::Allowed, "destination is a folder", "<dir>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path sub = d / std::to_string(n++);
    fs::create_directory(sub);
    const fs::path dest = sub / "target";
    if (c.existing && std::string(c.existing) == "<dir>") {
      fs::create_directory(dest);
    } else if (c.existing) {
      support::WriteFile(dest, c.existing);
    }
    support::WriteFile(sub / ".zevrin-0011223344556677.partial", "new");
    auto s =
        files::transfer::commitLocal((sub / ".zevrin-0011223344556677.partial").string(), dest.string(), c.replace);
    EXPECT_EQ(files::explain(s), c.explained) << c.what;
    EXPECT_EQ(support::Entries(sub), std::vector<std::string>{"target"}) << c.what;
    EXPECT_EQ(fs::is_directory(dest) ? std::string("<dir>") : Slurp(dest), c.after) << c.what;
  }
}

}  // namespace
}  // namespace filestest
