// A copy gives its file and the folders it made the source's times: a
// file's through its open handle before the commit, a folder's by path
// once its contents are in. Both read back as set, on either system.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include "common/fs_path.h"
#include "platform/local_file.h"
#include "platform/local_fs.h"
#include "support/temp_dir.h"

namespace {

TEST(FileTimes, AFileAndAFolderTakeTheTimesGiven) {
  support::TempDir dir;
  // 2020-09-13 and 2017-07-14, whole seconds as SFTP carries them, and one
  // with milliseconds as a local copy has them.
  const std::int64_t access = 1'600'000'000'000, mod = 1'500'000'000'123;

  const std::string file = common::Utf8FromPath(dir / "f.txt");
  auto f = platform::LocalFile::CreateNew(file, 0644);
  ASSERT_TRUE(f) << f.error().Message();
  const std::uint8_t byte = 'x';
  ASSERT_TRUE((*f)->Write({&byte, 1}));
  ASSERT_TRUE((*f)->SetTimes(access, mod));
  auto open = (*f)->Stat();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->modTimeMs, mod);
  EXPECT_EQ(open->accessTimeMs, access);
  ASSERT_TRUE((*f)->Close());

  const std::string folder = common::Utf8FromPath(dir / "d");
  ASSERT_TRUE(platform::MakeDir(folder, 0755));
  ASSERT_TRUE(platform::SetTimesNoFollow(folder, access, mod));

  // A file's access time is not compared once it is closed: under Wine
  // looking at a file reads it, and the Linux kernel (relatime) then moves
  // an access time older than a day to now.
  for (const std::string& path : {file, folder}) {
    auto info = platform::LStatPath(path);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->modTimeMs, mod) << path;
    if (path == folder) {
      EXPECT_EQ(info->accessTimeMs, access) << path;
    }
  }

  auto missing = platform::SetTimesNoFollow(common::Utf8FromPath(dir / "gone"), access, mod);
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().Is<common::ErrnoError>()) << missing.error().Message();
  EXPECT_EQ(missing.error().Find<common::ErrnoError>()->code, ENOENT);
}

}  // namespace
