// explain: every rule, in order, with errors as the file manager meets them
// (wrapped, typed, from the system and from the server).
#include <gtest/gtest.h>

#include <cerrno>

#include "common/cancel.h"
#include "files/errors.h"
#include "platform/local_fs.h"
#include "sftp/status.h"

namespace {

TEST(FilesExplain, EveryRule) {
  const std::string long300(300, 'x');
  struct Case {
    const char* what;
    common::Error err;
    std::string want;
  };
  auto wrapped = [](common::Error e) { return common::Wrap(common::Wrap(std::move(e), "inner"), "outer"); };
  const std::vector<Case> cases = {
      {"cancelled", wrapped(common::Cancelled()), "Transfer cancelled."},
      {"invalid path", wrapped(files::errInvalidPath()), "the path is invalid"},
      {"name not allowed", files::errNameNotAllowed(), "the file name is not allowed"},
      {"symlink", wrapped(files::errSymlink()), "Symbolic link skipped."},
      {"exists", files::errExists(), "A file with that name already exists."},
      {"ENOSPC", common::ErrnoErr(ENOSPC, "write /x"), "The disk is full."},
      {"EACCES", wrapped(common::ErrnoErr(EACCES, "open /x")), "Permission denied."},
      {"EPERM", common::ErrnoErr(EPERM), "Permission denied."},
      {"sftp 3", sftp::MakeStatusError(3, "nope"), "Permission denied."},
      {"ENOENT", common::ErrnoErr(ENOENT, "stat /x"), "File not found."},
      {"sftp 2", wrapped(sftp::MakeStatusError(2)), "File not found."},
      {"EEXIST", common::ErrnoErr(EEXIST), "A file with that name already exists."},
      {"ENOTEMPTY", common::ErrnoErr(ENOTEMPTY), "A file with that name already exists."},
      {"text exists", common::Error("mkdir: Target ALREADY EXISTS here"), "A file with that name already exists."},
      {"sftp 4 whatever it says", sftp::MakeStatusError(4, "permission denied"),
       "The server rejected the file operation."},
      {"sftp 6", sftp::MakeStatusError(6), "The SSH connection was interrupted."},
      {"sftp 7", wrapped(sftp::MakeStatusError(7)), "The SSH connection was interrupted."},
      {"sftp 8", sftp::MakeStatusError(8), "The server does not support this file operation."},
      {"sftp 5 falls through", sftp::MakeStatusError(5, "bad message"), "bad message"},
      {"text permission", common::Error("open: Permission denied by policy"), "Permission denied."},
      {"text access", common::Error("Access is denied."), "Permission denied."},
      {"text no such file", common::Error("x: No such file or directory"), "File not found."},
      {"text cannot find", common::Error("The system cannot find the path"), "File not found."},
      {"text not empty", common::Error("rmdir: Directory not empty"),
       "The folder is not empty. Only empty folders can be deleted."},
      {"text reset", common::Error("read: Connection reset by peer"), "The SSH connection was interrupted."},
      {"text pipe", common::Error("write: broken pipe"), "The SSH connection was interrupted."},
      {"text aborted", common::Error("the connection was aborted"), "The SSH connection was interrupted."},
      {"text eof", common::Error("unexpected EOF"), "The SSH connection was interrupted."},
      {"text subsystem", common::Error("subsystem request failed"), "SFTP is not available on this server."},
      {"other", common::Error("something odd"), "something odd"},
      {"long", common::Error(long300), long300.substr(0, 240)},
  };
  for (const Case& c : cases) EXPECT_EQ(files::explain(c.err), c.want) << c.what;
  EXPECT_EQ(files::explain(common::Ok()), "");
  // A cut never leaves half a character behind.
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "é";
  std::string cut = files::explain(common::Error("x" + accents));
  EXPECT_EQ(cut, "x" + accents.substr(0, 238));
}

TEST(FilesExplain, SystemErrorKinds) {
  using K = platform::FileErrorKind;
  EXPECT_EQ(platform::ClassifyFileError(common::ErrnoErr(ENOENT, "x")), K::NotFound);
  EXPECT_EQ(platform::ClassifyFileError(common::Wrap(common::ErrnoErr(ENOSPC), "y")), K::DiskFull);
  EXPECT_EQ(platform::ClassifyFileError(common::ErrnoErr(EIO)), K::Other);
  EXPECT_EQ(platform::ClassifyFileError(common::Error("plain")), K::Other);
  EXPECT_TRUE(files::isNotFound(sftp::MakeStatusError(2)));
  EXPECT_FALSE(files::isNotFound(sftp::MakeStatusError(3)));
}

}  // namespace
