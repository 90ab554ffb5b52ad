// The client against OpenSSH's sftp-server through a real sshd: every named
// request, the status codes callers word their messages by, the extensions
// (offered, and refused with sftp-server -P), and file bytes checked with
// OpenSSH's own sftp client in both directions.
#include "sftp/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "sftp/sftp_fixture.h"
#include "sftp/status.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using sftp::OpenFlags;
using sftptest::Pattern;
namespace fx = sftp::fx;

// GoogleTest builds a new fixture object for each TEST_F, so a server is started again before each
// test below.
class SftpServerTest : public sftptest::SftpTest {
 protected:
  void SetUp() override { StartServer(); }
  // Gives a file's path as requests name it, while Share() / name reaches the same file directly.
  // Tests change a file through one and check it through the other.
  std::string remote(const std::string& name) { return Remote(name); }
};

TEST_F(SftpServerTest, VersionExtensionsAndLimits) {
  auto c = Connect();
  ASSERT_TRUE(c);
  for (const char* ext : {"posix-rename@openssh.com", "fsync@openssh.com", "limits@openssh.com"}) {
    EXPECT_TRUE(c->HasExtension(ext)) << ext;
  }
  // An extension the server does not offer must read as absent, or a HasExtension that answers
  // true to everything would pass the loop above.
  EXPECT_FALSE(c->HasExtension("no-such@example.com"));
  // OpenSSH's limits name 256 KiB packets and 255 KiB reads and writes.
  EXPECT_EQ(c->ReadSize(), 261120u);
  // 261120 is 255 * 1024. kSizes below steps around this value with 261119, 261120 and 261121, so
  // the two belong together if the limit changes.
  EXPECT_EQ(c->WriteSize(), 261120u);
}

TEST_F(SftpServerTest, PathsAttributesAndFolders) {
  auto c = Connect();
  ASSERT_TRUE(c);
  common::Token t;
  auto home = c->RealPath(t, ".");
  ASSERT_TRUE(home) << home.error().Message();
  EXPECT_EQ(home->front(), '/');
  const std::string dir = remote("d");
  ASSERT_TRUE(c->Mkdir(t, dir));
  // The server resolves this step by step: "." stays, "d" enters, ".." leaves, the double slash
  // counts as one, and "d/." ends in the folder again. The folder must exist first, hence the
  // Mkdir above. The expected side goes through canonical() because the share's own path may
  // contain links.
  auto canon = c->RealPath(t, Remote() + "/./d/..//d/.");
  ASSERT_TRUE(canon) << canon.error().Message();
  EXPECT_EQ(*canon, support::PeerPath(std::filesystem::canonical(Share() / "d")));

  // Version 3 of the protocol has no status code for a name that is already taken, so the general
  // Failure comes back. The text after the prefix is the server's, so rfind(prefix, 0) checks just
  // the start of the message.
  auto again = c->Mkdir(t, dir);
  ASSERT_FALSE(again);
  EXPECT_EQ(sftptest::CodeOf(again.error()), fx::Failure);
  EXPECT_EQ(again.error().Message().rfind("make folder \"" + dir + "\": ", 0), 0u) << again.error().Message();

  sftp::Attrs mode;
  // 0640 has no bit that the common umask 022 would clear, so the mode asked for at creation can
  // be read back unchanged.
  mode.permissions = 0640;
  {
    auto w = c->OpenWriter(t, dir + "/f", OpenFlags::Create | OpenFlags::Truncate, mode);
    ASSERT_TRUE(w) << w.error().Message();
    ASSERT_TRUE((*w)->Write(t, std::span(reinterpret_cast<const std::uint8_t*>("hello"), 5)));
    ASSERT_TRUE((*w)->Close(t));
  }
  support::MakeSymlink(dir + "/f", dir + "/link");

  // Stat follows the link and reports the 5-byte file behind it; LStat below reports the link
  // itself.
  auto st = c->Stat(t, dir + "/link");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(st->IsRegular());
  EXPECT_EQ(st->size, 5u);
  // The permissions word also holds the file type, so a regular file reads as 0100640; the mask
  // leaves 0640.
  EXPECT_EQ(*st->permissions & 0777, 0640u);
  auto lst = c->LStat(t, dir + "/link");
  ASSERT_TRUE(lst);
  EXPECT_TRUE(lst->IsLink());
  auto dst = c->Stat(t, dir);
  ASSERT_TRUE(dst);
  EXPECT_TRUE(dst->IsDir());

  // Just the permissions field is set. Fields left empty are not part of the request, so size,
  // owner and times are not touched.
  sftp::Attrs chmod;
  chmod.permissions = 0600;
  ASSERT_TRUE(c->SetStat(t, dir + "/f", chmod));
  // The server's file, whose mode on Windows the host reads on the Linux side.
  EXPECT_EQ(support::ModeOf(dir + "/f"), 0600u);

  auto names = c->ReadDir(t, dir);
  ASSERT_TRUE(names) << names.error().Message();
  std::vector<std::string> got;
  for (auto& n : *names) got.push_back(n.name);
  // The server lists names in whatever order its file system gives, so they are sorted before
  // comparing. ReadDir passes on "." and ".." as well.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{".", "..", "f", "link"}));

  // Removing: a folder with files refuses, files go, then the folder.
  auto busy = c->Rmdir(t, dir);
  ASSERT_FALSE(busy);
  EXPECT_EQ(sftptest::CodeOf(busy.error()), fx::Failure);
  // Remove on a link takes away the link and not its target, which is why the Remove of "f" that
  // follows still finds a file.
  ASSERT_TRUE(c->Remove(t, dir + "/link"));
  ASSERT_TRUE(c->Remove(t, dir + "/f"));
  ASSERT_TRUE(c->Rmdir(t, dir));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(SftpServerTest, StatusCodesCarryTheServersMeaning) {
  auto c = Connect();
  ASSERT_TRUE(c);
  common::Token t;
  const std::string missing = remote("missing");
  // The folder and its file must be in place before the mode drops to 0; afterwards a user other
  // than root could not create anything inside.
  std::filesystem::create_directories(Share() / "locked");
  support::WriteFile(Share() / "locked" / "secret", "x");
  // Root reads everything whatever the mode; the login user does not.
  support::SetMode(Share() / "locked", 0);
  const bool asRoot = sshd->user() == "root";

  // One row of the table. Each call turns its own result type into a plain Status so that one loop
  // can check them all. An empty text means the message is not compared, and the code 0xffffffff
  // marks a row to skip.
  struct Case {
    const char* what;
    std::function<common::Status()> call;
    std::uint32_t code;
    std::string text;
  } cases[] = {
      {"stat missing", [&] {
         auto s = c->Stat(t, missing);
         return s ? common::Status() : common::Status(s.error());
       }, fx::NoSuchFile, "stat \"" + missing + "\": No such file"},
      {"open missing", [&] {
         auto f = c->OpenFile(t, missing, OpenFlags::Read);
         return f ? common::Status() : common::Status(f.error());
       }, fx::NoSuchFile, "open \"" + missing + "\": No such file"},
      {"list missing", [&] {
         auto l = c->ReadDir(t, missing);
         return l ? common::Status() : common::Status(l.error());
       }, fx::NoSuchFile, "list \"" + missing + "\": No such file"},
      {"remove missing", [&] { return c->Remove(t, missing); }, fx::NoSuchFile, ""},
      {"exclusive create of an existing file", [&] {
         // Written inside the call so that the file is there just before the exclusive create,
         // which has to refuse it.
         support::WriteFile(Share() / "exists", "x");
         auto f = c->OpenFile(t, remote("exists"), OpenFlags::Write | OpenFlags::Create | OpenFlags::Exclusive);
         return f ? common::Status() : common::Status(f.error());
       }, fx::Failure, ""},
      {"plain rename onto an existing file", [&] {
         support::WriteFile(Share() / "a", "a");
         support::WriteFile(Share() / "b", "b");
         return c->Rename(t, remote("a"), remote("b"));
       }, fx::Failure, ""},
      {"stat in a folder the user may not enter", [&] {
         auto s = c->Stat(t, remote("locked/secret"));
         return s ? common::Status() : common::Status(s.error());
       }, asRoot ? 0xffffffffu : fx::PermissionDenied, ""},
  };
  for (auto& k : cases) {
    // Reached when the login user is root, for whom the stat inside the mode-0 folder would
    // succeed and there would be no error to check.
    if (k.code == 0xffffffffu) continue;
    common::Status s = k.call();
    ASSERT_FALSE(s) << k.what;
    EXPECT_EQ(sftptest::CodeOf(s.error()), k.code) << k.what << ": " << s.error().Message();
    if (!k.text.empty()) {
      EXPECT_EQ(s.error().Message(), k.text) << k.what;
    }
    // The record survives further wrapping by callers.
    EXPECT_EQ(sftptest::CodeOf(common::Wrap(s.error(), "copy")), k.code) << k.what;
  }
  // A user other than root cannot look into a mode-0 folder, so the mode is put back for whoever
  // deletes the tree later.
  support::SetMode(Share() / "locked", 0755);
}

TEST_F(SftpServerTest, RenamesAndFsync) {
  auto c = Connect();
  ASSERT_TRUE(c);
  common::Token t;
  WriteShared("tmp", "new");
  WriteShared("dest", "old");
  // The POSIX form replaces the destination in one step.
  ASSERT_TRUE(c->PosixRename(t, remote("tmp"), remote("dest")));
  EXPECT_EQ(support::ReadFile(Share() / "dest"), "new");
  // The new content in "dest" would also fit a copy; the missing source shows that the file was
  // moved.
  EXPECT_FALSE(std::filesystem::exists(Share() / "tmp"));
  // The plain form moves onto a free name.
  ASSERT_TRUE(c->Rename(t, remote("dest"), remote("moved")));
  EXPECT_EQ(support::ReadFile(Share() / "moved"), "new");

  // Opened for writing as well as reading because the truncation by handle further down needs a
  // writable file.
  auto f = c->OpenFile(t, remote("moved"), OpenFlags::Read | OpenFlags::Write);
  ASSERT_TRUE(f);
  EXPECT_TRUE((*f)->Fsync(t));
  auto st = (*f)->Stat(t);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 3u);
  // A SetStat that carries just a size cuts the file: "new" goes from 3 bytes to 1 and leaves "n".
  sftp::Attrs trunc;
  trunc.size = 1;
  ASSERT_TRUE((*f)->SetStat(t, trunc));
  ASSERT_TRUE((*f)->Close(t));
  EXPECT_EQ(support::ReadFile(Share() / "moved"), "n");
  // Requests on a closed file fail here, without reaching the server.
  auto late = (*f)->Stat(t);
  ASSERT_FALSE(late);
  // This error does not come from the server, so it is recognised by its text and not by a status
  // code.
  EXPECT_NE(late.error().Message().find("file is closed"), std::string::npos);
}

// Sizes around the request size and the window, where off-by-one errors in
// the offsets of pipelined requests would show.
const std::size_t kSizes[] = {0, 1, 32767, 32768, 32769, 261119, 261120, 261121, 3 * 1024 * 1024 + 17};

TEST_F(SftpServerTest, WrittenBytesAreWhatOpenSshReads) {
  auto c = Connect();
  ASSERT_TRUE(c);
  common::Token t;
  support::TempDir local;
  std::string batch;
  for (std::size_t size : kSizes) {
    std::string name = "up" + std::to_string(size);
    // The check after the download calls Pattern with the same two arguments, so the expected
    // bytes are rebuilt there instead of being kept for each size.
    std::string data = Pattern(size, static_cast<unsigned>(size));
    auto w = c->OpenWriter(t, remote(name), OpenFlags::Create | OpenFlags::Truncate);
    ASSERT_TRUE(w) << w.error().Message();
    // Uneven pieces, as a copy loop with a short local read would hand over.
    for (std::size_t off = 0; off < size;) {
      // For size 261120 the pieces are 100000, then 100005 (100000 % 7 is 5), then the remaining
      // 61115, so piece ends do not line up with request ends. For size 0 the loop does not run
      // and the file is just created and closed.
      std::size_t n = std::min<std::size_t>(size - off, 100000 + off % 7);
      ASSERT_TRUE((*w)->Write(t, std::span(reinterpret_cast<const std::uint8_t*>(data.data()) + off, n)));
      off += n;
    }
    // The file has to be closed with success before the batch below reads it back.
    ASSERT_TRUE((*w)->Close(t));
    batch += "get " + remote(name) + " " + support::PeerPath(local.path() / name) + "\n";
  }
  auto r = OpenSshSftp(batch);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (std::size_t size : kSizes) {
    std::string name = "up" + std::to_string(size);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not up to 3 MiB of data.
    EXPECT_TRUE(support::ReadFile(local.path() / name) == Pattern(size, static_cast<unsigned>(size))) << size;
  }
}

TEST_F(SftpServerTest, ReadBytesAreWhatOpenSshWrote) {
  auto c = Connect();
  ASSERT_TRUE(c);
  common::Token t;
  support::TempDir local;
  std::string batch;
  for (std::size_t size : kSizes) {
    std::string name = "down" + std::to_string(size);
    support::WriteFile(local.path() / name, Pattern(size, static_cast<unsigned>(size) + 7));
    batch += "put " + support::PeerPath(local.path() / name) + " " + remote(name) + "\n";
  }
  // Lets other accounts enter and list the folder, in case the OpenSSH client does not run as the
  // user who created it.
  support::SetMode(local.path(), 0755);
  auto r = OpenSshSftp(batch);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (std::size_t size : kSizes) {
    std::string name = "down" + std::to_string(size);
    auto rd = c->OpenReader(t, remote(name));
    ASSERT_TRUE(rd) << rd.error().Message();
    std::string got;
    std::vector<std::uint8_t> buf(256 * 1024);
    for (;;) {
      auto n = (*rd)->Read(t, buf);
      ASSERT_TRUE(n) << n.error().Message();
      // A count of zero is the end of the file, so for size 0 the first pass ends the loop with
      // got still empty. Other counts may be smaller than the buffer, which is why *n bytes are
      // appended.
      if (*n == 0) break;
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    ASSERT_TRUE((*rd)->Close(t));
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(got == Pattern(size, static_cast<unsigned>(size) + 7)) << size;
    // The single-request form agrees at an odd offset.
    if (size > 10) {
      auto f = c->OpenFile(t, remote(name), OpenFlags::Read);
      ASSERT_TRUE(f);
      std::uint8_t small[7];
      // Seven bytes are asked for where five remain, so the answer must be the short tail. The
      // guard on size keeps size - 5 from wrapping below zero for the files of 0 and 1 bytes.
      auto n = (*f)->ReadAt(t, size - 5, small);
      ASSERT_TRUE(n);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(small), *n), got.substr(size - 5));
      // Reading exactly at the end succeeds with a count of 0; it is not reported as an error.
      auto end = (*f)->ReadAt(t, size, small);
      ASSERT_TRUE(end);
      EXPECT_EQ(*end, 0u);
    }
  }
}

class SftpRefusingServerTest : public sftptest::SftpTest {
 protected:
  // sftp-server's -P takes its own request names ("posix-rename", not the
  // extension's full name); refused extensions are left out of VERSION.
  void SetUp() override { StartServer(std::string(sftptest::kSftpServer) + " -P posix-rename,fsync"); }
};

TEST_F(SftpRefusingServerTest, RefusedExtensionsFailAndPlainRenameStillWorks) {
  auto c = Connect();
  ASSERT_TRUE(c);
  common::Token t;
  std::filesystem::path share = Share();
  support::WriteFile(share / "tmp", "new");
  support::WriteFile(share / "dest", "old");
  EXPECT_FALSE(c->HasExtension("posix-rename@openssh.com"));
  EXPECT_FALSE(c->HasExtension("fsync@openssh.com"));
  EXPECT_TRUE(c->HasExtension("limits@openssh.com"));
  auto posix = c->PosixRename(t, Remote("tmp"), Remote("dest"));
  ASSERT_FALSE(posix);
  EXPECT_EQ(sftptest::CodeOf(posix.error()), fx::OpUnsupported) << posix.error().Message();
  // The old content shows that PosixRename does not quietly fall back to another way of replacing
  // the file; that choice stays with the caller.
  EXPECT_EQ(support::ReadFile(share / "dest"), "old");
  // What a copy does next on such a server: remove, then plain rename.
  ASSERT_TRUE(c->Remove(t, Remote("dest")));
  // The plain form refuses a taken name, so the Remove must come first. Between the two calls
  // "dest" does not exist.
  ASSERT_TRUE(c->Rename(t, Remote("tmp"), Remote("dest")));
  EXPECT_EQ(support::ReadFile(share / "dest"), "new");

  auto f = c->OpenFile(t, Remote("dest"), OpenFlags::Read);
  ASSERT_TRUE(f);
  auto sync = (*f)->Fsync(t);
  ASSERT_FALSE(sync);
  EXPECT_EQ(sftptest::CodeOf(sync.error()), fx::OpUnsupported);
  // A refused Fsync leaves the handle usable, so closing it still succeeds.
  EXPECT_TRUE((*f)->Close(t));
}

}  // namespace
