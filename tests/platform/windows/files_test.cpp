#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/fd.h"
#include "platform/file.h"
#include "platform/folder_chain.h"
#include "platform/local_file.h"
#include "platform/local_fs.h"
#include "platform/lookup.h"
#include "platform/sync.h"
#include "fs_fixtures.h"
#include "support/eventually.h"

namespace {

using fstest::Names;
using fstest::Slurp;
using fstest::Spit;
using fstest::TempFolder;
using fstest::Wide;

const std::string kFileName = "Grüße 日本.txt";
const std::string kFolderName = "Ordner Grüße 日本";

std::string readAll(platform::LocalFile& f) {
  std::string out;
  std::uint8_t buf[7];
  for (;;) {
    auto n = f.Read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

// A handle on path as another program would hold it: reading, and sharing
// as share says.
HANDLE holdOpen(const std::string& path, DWORD share) {
  return CreateFileW(Wide(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string readHandle(HANDLE h) {
  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  char buf[256];
  DWORD n = 0;
  if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return "<read failed>";
  return std::string(buf, n);
}

// Makes a symbolic link where the system lets an unprivileged process do so
// (Windows in developer mode). Wine 8 answers success without making one,
// so the link is looked for afterwards.
bool makeLink(const std::string& link, const std::string& target, bool folder) {
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  if (!CreateSymbolicLinkW(Wide(link).c_str(), Wide(target).c_str(), flags)) return false;
  const DWORD a = GetFileAttributesW(Wide(link).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A junction (a mount point reparse point) at link naming the folder
// target, made as mklink /J does; false where the file system has none.
bool makeJunction(const std::string& link, const std::string& target) {
  if (!CreateDirectoryW(Wide(link).c_str(), nullptr)) return false;
  HANDLE h = CreateFileW(Wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::wstring substitute = L"\\??\\" + Wide(target).native();
  std::replace(substitute.begin(), substitute.end(), L'/', L'\\');
  const WORD nameBytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  // The mount point layout: tag, data length, reserved, then four offsets
  // and lengths and the two names, each ended by a NUL.
  std::vector<unsigned char> buf(8 + 8 + nameBytes + 2 * sizeof(wchar_t));
  auto put16 = [&](size_t at, WORD v) { std::memcpy(buf.data() + at, &v, sizeof v); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, sizeof tag);
  put16(4, static_cast<WORD>(buf.size() - 8));
  put16(8, 0);
  put16(10, nameBytes);
  put16(12, static_cast<WORD>(nameBytes + sizeof(wchar_t)));
  put16(14, 0);
  std::memcpy(buf.data() + 16, substitute.data(), nameBytes);
  DWORD n = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                                  &n, nullptr);
  CloseHandle(h);
  if (!ok) RemoveDirectoryW(Wide(link).c_str());
  return ok != FALSE;
}

TEST(WindowsFiles, NonAsciiNamesLiveThroughEveryCall) {
  TempFolder tmp;
  const std::string folder = tmp / kFolderName;
  ASSERT_TRUE(platform::MakeDirs(folder + "/inner", 0755));
  const std::string file = folder + "/" + kFileName;
  ASSERT_TRUE(platform::ReplaceFileAtomic(file, "hello, 世界\n", "profiles-", ".tmp"));

  // The listing gives the names back in UTF-8, as the system stores them.
  auto entries = platform::ReadDirInfo(folder);
  ASSERT_TRUE(entries) << entries.error().Message();
  std::vector<std::string> listed;
  for (const auto& e : *entries) {
    listed.push_back(e.name);
    EXPECT_TRUE(e.hasInfo);
    if (e.name == kFileName) {
      EXPECT_EQ(e.type, platform::FileType::Regular);
      EXPECT_EQ(e.info.size, 14);
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch()).count();
      EXPECT_LT(std::abs(now - e.info.modTimeMs), 10 * 60 * 1000);
    } else {
      EXPECT_EQ(e.type, platform::FileType::Directory);
    }
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{kFileName, "inner"}));

  // Both separators reach the same file.
  std::string backslashed = file;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  auto st = platform::StatPath(backslashed);
  ASSERT_TRUE(st) << st.error().Message();
  auto lst = platform::LStatPath(file);
  ASSERT_TRUE(lst) << lst.error().Message();
  EXPECT_EQ(st->type, platform::FileType::Regular);
  EXPECT_EQ(st->size, 14);
  EXPECT_NE(st->inode, 0u);
  EXPECT_EQ(st->device, lst->device);
  EXPECT_EQ(st->inode, lst->inode);
  EXPECT_EQ(st->mode, 0644u);

  auto f = platform::LocalFile::OpenNoFollow(file);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ((*f)->Info().type, platform::FileType::Regular);
  EXPECT_EQ((*f)->Info().inode, st->inode);
  EXPECT_EQ(readAll(**f), "hello, 世界\n");
  ASSERT_TRUE((*f)->Close());

  const std::string renamed = folder + "/Straße 二.txt";
  ASSERT_TRUE(platform::RenameNoReplace(file, renamed));
  EXPECT_EQ(Slurp(renamed), "hello, 世界\n");
  auto again = platform::RenameNoReplace(folder + "/inner", renamed);
  ASSERT_FALSE(again);
  EXPECT_EQ(platform::ClassifyFileError(again.error()), platform::FileErrorKind::Exists) << again.error().Message();
  EXPECT_EQ(again.error().Message().rfind("rename " + folder + "/inner: ", 0), 0u) << again.error().Message();

  ASSERT_TRUE(platform::RemoveFile(renamed));
  ASSERT_TRUE(platform::RemoveDir(folder + "/inner"));
  auto empty = platform::ReadDirInfo(folder);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(platform::RemoveDir(folder));
  auto gone = platform::LStatPath(folder);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(platform::IsNotExist(gone.error()));
  EXPECT_EQ(platform::ClassifyFileError(gone.error()), platform::FileErrorKind::NotFound);
  EXPECT_EQ(gone.error().Message().rfind("lstat " + folder + ": ", 0), 0u) << gone.error().Message();
}

TEST(WindowsFiles, CaseOnlyRenamesKeepTheObject) {
  // The file manager renames "a" to "A" as a replacing rename of the same
  // object, which it recognises by its ids.
  TempFolder tmp;
  ASSERT_TRUE(platform::MakeDirs(tmp / "Ordner", 0755));
  Spit(tmp / "ordner/grüße.txt", "x");
  auto before = platform::LStatPath(tmp / "ordner/grüße.txt");
  auto other = platform::LStatPath(tmp / "ORDNER/GRÜSSE.TXT");
  ASSERT_TRUE(before);
  auto sameName = platform::LStatPath(tmp / "Ordner/GRÜßE.TXT");
  ASSERT_TRUE(sameName) << sameName.error().Message();
  EXPECT_EQ(sameName->device, before->device);
  EXPECT_EQ(sameName->inode, before->inode);
  EXPECT_FALSE(other) << "ß and SS are different names";
  ASSERT_TRUE(platform::RenameReplacing(tmp / "Ordner/grüße.txt", tmp / "Ordner/Grüße.txt"));
  ASSERT_TRUE(platform::RenameReplacing(tmp / "Ordner", tmp / "ORDNER"));
  EXPECT_EQ(Names(tmp.Path()), std::vector<std::string>{"ORDNER"});
  EXPECT_EQ(Names(tmp / "ORDNER"), std::vector<std::string>{"Grüße.txt"});
  EXPECT_EQ(Slurp(tmp / "ORDNER/Grüße.txt"), "x");
}

TEST(WindowsFiles, ReplaceFileAtomicLeavesOneOwnerOnlyFile) {
  TempFolder tmp;
  const std::string path = tmp / "known_hosts";
  ASSERT_TRUE(platform::ReplaceFileAtomic(path, "first\n", ".knownhosts-", ""));
  EXPECT_EQ(Slurp(path), "first\n");
  fstest::ExpectOwnerOnly(path, false);

  Spit(tmp / "known_hosts.bak", "stale");
  const std::string big(300000, 'x');
  ASSERT_TRUE(platform::ReplaceFileAtomic(path, big, ".knownhosts-", ""));
  EXPECT_EQ(Slurp(path), big);
  fstest::ExpectOwnerOnly(path, false);
  EXPECT_EQ(Names(tmp.Path()), std::vector<std::string>{"known_hosts"});

  auto missing = platform::ReplaceFileAtomic(tmp / "nope/f", "x", "profiles-", ".tmp");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::IsNotExist(missing.error())) << missing.error().Message();
  EXPECT_EQ(missing.error().Message().rfind("open " + tmp.Path() + "/nope/profiles-", 0), 0u)
      << missing.error().Message();
}

TEST(WindowsFiles, ReplaceFileAtomicPassesAReaderThatSharesDelete) {
  TempFolder tmp;
  const std::string path = tmp / "profiles.json";
  ASSERT_TRUE(platform::ReplaceFileAtomic(path, "old", "profiles-", ".tmp"));
  HANDLE reader = holdOpen(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  common::Status s = platform::ReplaceFileAtomic(path, "new", "profiles-", ".tmp");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(Slurp(path), "new");
  // The reader keeps the file it opened.
  EXPECT_EQ(readHandle(reader), "old");
  CloseHandle(reader);
  EXPECT_EQ(Names(tmp.Path()), std::vector<std::string>{"profiles.json"});
}

TEST(WindowsFiles, ReplaceFileAtomicWaitsForAReaderThatLetsGo) {
  TempFolder tmp;
  const std::string path = tmp / "profiles.json";
  ASSERT_TRUE(platform::ReplaceFileAtomic(path, "old", "profiles-", ".tmp"));
  HANDLE reader = holdOpen(path, FILE_SHARE_READ);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // The reader lets go once the old file has its second name, the step
  // just before the rename: while the replace retries or as it first tries.
  std::thread letGo([&] {
    EXPECT_TRUE(support::Eventually(
        [&] { return GetFileAttributesW(Wide(path + ".bak").c_str()) != INVALID_FILE_ATTRIBUTES; },
        std::chrono::seconds(10)));
    CloseHandle(reader);
  });
  common::Status s = platform::ReplaceFileAtomic(path, "new", "profiles-", ".tmp");
  letGo.join();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(Slurp(path), "new");
  EXPECT_EQ(Names(tmp.Path()), std::vector<std::string>{"profiles.json"});
}

TEST(WindowsFiles, ReplaceFileAtomicGivesUpOnAReaderThatStays) {
  TempFolder tmp;
  const std::string path = tmp / "profiles.json";
  ASSERT_TRUE(platform::ReplaceFileAtomic(path, "old", "profiles-", ".tmp"));
  HANDLE reader = holdOpen(path, FILE_SHARE_READ);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  const auto start = std::chrono::steady_clock::now();
  common::Status s = platform::ReplaceFileAtomic(path, "new", "profiles-", ".tmp");
  const auto took = std::chrono::steady_clock::now() - start;
  CloseHandle(reader);
  if (s) GTEST_SKIP() << "this system renames over a file open without FILE_SHARE_DELETE";
  EXPECT_EQ(platform::ClassifyFileError(s.error()), platform::FileErrorKind::Permission) << s.error().Message();
  EXPECT_EQ(s.error().Message().rfind("rename " + tmp.Path() + "/profiles-", 0), 0u) << s.error().Message();
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(Slurp(path), "old");
  // No name of a file held without FILE_SHARE_DELETE can be removed, the
  // old file's second name neither; it holds the old content, and the next
  // replace removes it.
  auto left = Names(tmp.Path());
  if (left.size() == 2) {
    EXPECT_EQ(left[1], "profiles.json.bak");
    EXPECT_EQ(Slurp(path + ".bak"), "old");
    ASSERT_TRUE(platform::ReplaceFileAtomic(path, "newer", "profiles-", ".tmp"));
    EXPECT_EQ(Slurp(path), "newer");
  }
  EXPECT_EQ(Names(tmp.Path()), std::vector<std::string>{"profiles.json"});
}

TEST(WindowsFiles, CreateNewRefusesAnyExistingName) {
  TempFolder tmp;
  Spit(tmp / "file", "x");
  ASSERT_TRUE(platform::MakeDirs(tmp / "folder", 0755));
  for (const char* name : {"file", "folder"}) {
    auto f = platform::LocalFile::CreateNew(tmp / name, 0644);
    ASSERT_FALSE(f) << name;
    EXPECT_EQ(platform::ClassifyFileError(f.error()), platform::FileErrorKind::Exists) << f.error().Message();
    EXPECT_EQ(f.error().Message().rfind("create " + (tmp / name) + ": ", 0), 0u) << f.error().Message();
    auto fd = platform::OpenSyncedFile(tmp / name, platform::OpenFor::CreateNew, 0600);
    ASSERT_FALSE(fd) << name;
    EXPECT_EQ(platform::ClassifyFileError(fd.error()), platform::FileErrorKind::Exists) << fd.error().Message();
  }
  EXPECT_EQ(Slurp(tmp / "file"), "x");

  auto f = platform::LocalFile::CreateNew(tmp / "new", 0644);
  ASSERT_TRUE(f) << f.error().Message();
  const std::string data = "downloaded";
  auto n = (*f)->Write(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, data.size());
  ASSERT_TRUE((*f)->Sync());
  // Of the mode bits only the owner's write bit has a counterpart.
  ASSERT_TRUE((*f)->SetMode(0444));
  auto st = (*f)->Stat();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 10);
  EXPECT_EQ(st->mode, 0444u);
  ASSERT_TRUE((*f)->Close());
  auto late = (*f)->Read(std::span<std::uint8_t>());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "read " + (tmp / "new") + ": file is closed");
  EXPECT_NE(GetFileAttributesW(Wide(tmp / "new").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  // A read-only file goes as it does on POSIX, and so is replaced.
  Spit(tmp / "newer", "newer");
  ASSERT_TRUE(platform::RenameReplacing(tmp / "newer", tmp / "new"));
  EXPECT_EQ(Slurp(tmp / "new"), "newer");
  ASSERT_TRUE(platform::RemoveFile(tmp / "new"));
  EXPECT_EQ(Names(tmp.Path()), (std::vector<std::string>{"file", "folder"}));
}

TEST(WindowsFiles, OpenNoFollowRefusesFoldersAndDevices) {
  TempFolder tmp;
  ASSERT_TRUE(platform::MakeDirs(tmp / "folder", 0755));
  auto folder = platform::LocalFile::OpenNoFollow(tmp / "folder");
  ASSERT_FALSE(folder);
  const auto* nr = folder.error().Find<platform::NotRegularFileError>();
  ASSERT_NE(nr, nullptr) << folder.error().Message();
  EXPECT_FALSE(nr->link);
  EXPECT_EQ(folder.error().Message(), "open " + (tmp / "folder") + ": not a regular file");
  auto text = platform::ReadRegularFile(tmp / "folder", 100);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), (tmp / "folder") + " is not a regular file");
  // A device is refused as not regular (Windows) or cannot be opened so at
  // all (Wine); either way nothing is read from it.
  auto device = platform::LocalFile::OpenNoFollow("NUL");
  ASSERT_FALSE(device);
}

TEST(WindowsFiles, FileLinksAreSeenAndRefused) {
  TempFolder tmp;
  Spit(tmp / "target", "target");
  if (!makeLink(tmp / "link", tmp / "target", false)) {
    GTEST_SKIP() << "this system makes no symbolic links for an unprivileged process (Wine 8 has no reparse "
                    "points; Windows needs developer mode)";
  }
  auto link = platform::LocalFile::OpenNoFollow(tmp / "link");
  ASSERT_FALSE(link);
  const auto* nr = link.error().Find<platform::NotRegularFileError>();
  ASSERT_NE(nr, nullptr) << link.error().Message();
  EXPECT_TRUE(nr->link);
  EXPECT_EQ(link.error().Message(), "open " + (tmp / "link") + ": is a symbolic link");
  auto text = platform::ReadRegularFile(tmp / "link", 100);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), (tmp / "link") + " is not a regular file");

  // LStat reports the link, Stat what it leads to, the listing the link.
  auto l = platform::LStatPath(tmp / "link");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->type, platform::FileType::Symlink);
  auto s = platform::StatPath(tmp / "link");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->type, platform::FileType::Regular);
  auto entries = platform::ReadDirInfo(tmp.Path());
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) {
    EXPECT_EQ(e.type, e.name == "link" ? platform::FileType::Symlink : platform::FileType::Regular) << e.name;
  }
  // A replace puts a file in the link's place and leaves its target alone.
  ASSERT_TRUE(platform::ReplaceFileAtomic(tmp / "link", "new", "x-", ".tmp"));
  EXPECT_EQ(Slurp(tmp / "target"), "target");
  EXPECT_EQ(Slurp(tmp / "link"), "new");
}

TEST(WindowsFiles, FolderLinksStopAWalk) {
  TempFolder tmp;
  ASSERT_TRUE(platform::MakeDirs(tmp / "folder/a/b", 0755));
  // A junction needs no privilege where a symbolic link does.
  if (!makeLink(tmp / "folder-link", tmp / "folder", true) && !makeJunction(tmp / "folder-link", tmp / "folder")) {
    GTEST_SKIP() << "this system makes neither symbolic links nor junctions (Wine 8 has no reparse points)";
  }
  auto lookedUp = platform::LookupNoFollow(tmp / "folder-link");
  ASSERT_TRUE(lookedUp) << lookedUp.error().Message();
  EXPECT_EQ(lookedUp->kind, platform::EntryKind::Link);
  auto followed = platform::StatPath(tmp / "folder-link");
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->type, platform::FileType::Directory);

  // A link among the folders below a chosen root is refused; a missing
  // folder or a plain chain is fine.
  EXPECT_TRUE(platform::CheckFolderChain(tmp.Path(), "folder/a/b"));
  EXPECT_TRUE(platform::CheckFolderChain(tmp.Path(), "folder/missing/x"));
  auto chain = platform::CheckFolderChain(tmp.Path(), "folder-link/a");
  ASSERT_FALSE(chain);
  EXPECT_TRUE(chain.error().Is<platform::LinkInPathError>()) << chain.error().Message();
  EXPECT_EQ(chain.error().Message(), "open " + tmp.Path() + "/folder-link: is a symbolic link");
  auto chmodLink = platform::SetFolderMode(tmp / "folder-link", 0700);
  ASSERT_FALSE(chmodLink);

  // The link goes, and the folder it named stays as it was.
  ASSERT_TRUE(platform::RemoveFile(tmp / "folder-link"));
  EXPECT_EQ(Names(tmp / "folder"), std::vector<std::string>{"a"});
}

TEST(WindowsFiles, OwnerOnlyModesGetTheUsersOwnList) {
  TempFolder tmp;
  ASSERT_TRUE(platform::MakeDirs(tmp / "private/keys", 0700));
  fstest::ExpectOwnerOnly(tmp / "private", true);
  fstest::ExpectOwnerOnly(tmp / "private/keys", true);

  auto key = platform::OpenSyncedFile(tmp / "id_ed25519", platform::OpenFor::CreateNew, 0600);
  ASSERT_TRUE(key) << key.error().Message();
  ASSERT_TRUE(platform::WriteAllFd(*key, "secret key", tmp / "id_ed25519"));
  ASSERT_TRUE(platform::FlushFd(*key, tmp / "id_ed25519"));
  ASSERT_TRUE(key->Close());
  fstest::ExpectOwnerOnly(tmp / "id_ed25519", false);
  EXPECT_EQ(Slurp(tmp / "id_ed25519"), "secret key");

  // A mode others may read leaves the inherited list in place.
  auto pub = platform::OpenSyncedFile(tmp / "id_ed25519.pub", platform::OpenFor::CreateNew, 0644);
  ASSERT_TRUE(pub);
  ASSERT_TRUE(pub->Close());
  fstest::ExpectNotOwnerOnly(tmp / "id_ed25519.pub");

  // An existing folder is made owner-only on request.
  ASSERT_TRUE(platform::MakeDirs(tmp / "loose", 0755));
  fstest::ExpectNotOwnerOnly(tmp / "loose");
  ASSERT_TRUE(platform::SetFolderMode(tmp / "loose", 0700));
  fstest::ExpectOwnerOnly(tmp / "loose", true);
}

TEST(WindowsFiles, AppendAndReadBack) {
  TempFolder tmp;
  const std::string path = tmp / "known_hosts";
  for (const char* line : {"one\n", "two\n"}) {
    auto fd = platform::OpenSyncedFile(path, platform::OpenFor::Append, 0600);
    ASSERT_TRUE(fd) << fd.error().Message();
    ASSERT_TRUE(platform::WriteAllFd(*fd, line, path));
    ASSERT_TRUE(platform::FlushFd(*fd, path));
    ASSERT_TRUE(fd->Close());
  }
  auto text = platform::ReadFile(path);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "one\ntwo\n");
  auto bounded = platform::ReadRegularFile(path, 8);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(*bounded, "one\ntwo\n");
  auto large = platform::ReadRegularFile(path, 7);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().Message(), path + " is too large");

  auto missing = platform::ReadFile(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message().rfind("open " + (tmp / "missing") + ": ", 0), 0u);
  auto nul = platform::LookupNoFollow(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  ASSERT_NE(nul.error().Find<common::ErrnoError>(), nullptr);
  EXPECT_EQ(nul.error().Find<common::ErrnoError>()->code, EINVAL);

  EXPECT_TRUE(platform::FlushDir(tmp.Path()));
  auto noFolder = platform::FlushDir(tmp / "missing");
  ASSERT_FALSE(noFolder);
  EXPECT_TRUE(platform::IsNotExist(noFolder.error()));
}

TEST(WindowsFiles, VolumeRootsStartWithTheSystemDrive) {
  auto roots = platform::VolumeRoots();
  ASSERT_TRUE(roots) << roots.error().Message();
  ASSERT_FALSE(roots->empty());
  wchar_t windows[MAX_PATH];
  ASSERT_GT(GetSystemWindowsDirectoryW(windows, MAX_PATH), 2u);
  EXPECT_EQ(roots->front(), platform::win::Narrow(std::wstring_view(windows, 3)));
  for (const std::string& r : *roots) {
    ASSERT_EQ(r.size(), 3u) << r;
    EXPECT_EQ(r.substr(1), ":\\") << r;
    auto st = platform::StatPath(r);
    if (st) {
      EXPECT_EQ(st->type, platform::FileType::Directory) << r;
    }
  }
  // The system drive's root lists like any folder, also named without its
  // separator (never the drive's current folder then).
  auto st = platform::StatPath(roots->front());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->type, platform::FileType::Directory);
  for (const std::string& root : {roots->front(), roots->front().substr(0, 2)}) {
    auto entries = platform::ReadDirInfo(root);
    ASSERT_TRUE(entries) << root << ": " << entries.error().Message();
    bool windowsFolder = false;
    for (const auto& e : *entries) {
      windowsFolder = windowsFolder || (CompareStringOrdinal(Wide(e.name).c_str(), -1, L"windows", -1, TRUE) ==
                                            CSTR_EQUAL &&
                                        e.type == platform::FileType::Directory);
    }
    EXPECT_TRUE(windowsFolder) << root;
  }
  EXPECT_EQ(platform::NameRuleForLocalFiles(), platform::LocalNameRule::Windows);
}

}  // namespace
