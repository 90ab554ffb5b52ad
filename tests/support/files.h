// What a test reads back about files the code under test left behind: their
// permission bits and the names in a folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace support {

// The permission bits (07777) of p itself: a symbolic link answers with its
// own mode, not its target's, so a file swapped for a link shows up. Fails
// the test when p does not exist.
unsigned ModeOf(const std::filesystem::path& p);

// Makes p executable for the OpenSSH tools (0755): a script they are to run.
void MakeExecutable(const std::filesystem::path& p);
// Sets the permission bits of p itself as chmod does. On Windows this is
// the mode of the Linux file behind Wine's Z: drive, which is what sshd and
// its sessions see; the program under test on Windows does not see it.
void SetMode(const std::filesystem::path& p, unsigned mode);
// Makes the account `user` own p (not a link's target) with its login
// group, as the files an sshd session of that user works on must be.
// Nothing happens when the account does not exist.
void GiveToUser(const std::filesystem::path& p, const std::string& user);

// The process's file creation mask, left as it was. 0 on Windows, which
// has none.
unsigned CurrentUmask();

// Makes a symbolic link at `link` pointing to `target` (taken as given, so
// it may be relative or dangling). On Windows the link is made on the Linux
// side, where sshd's sessions see it; Wine shows the program the target.
void MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link);

// True when p itself is a symbolic link. On Windows it is asked on the
// Linux side, since Wine shows the test the link's target.
bool IsLink(const std::filesystem::path& p);

// Makes a named pipe (FIFO) at p, a special entry a reader must refuse.
void MakeFifo(const std::filesystem::path& p);

// Makes a UNIX-domain socket's file at p (bound, then closed), another
// special entry a reader must refuse. On Windows it is made on the Linux
// side.
void MakeSocketFile(const std::filesystem::path& p);

// The name of the account that owns p (not a link's target); "" when it
// cannot be found, with a test failure.
std::string OwnerOf(const std::filesystem::path& p);

// True where the program's own files carry POSIX modes and symbolic links
// (Linux). On Windows the program protects files with access lists and
// Wine shows it no links, so cases about modes, links and the umask skip.
bool PosixFiles();
inline constexpr const char* kPosixFilesSkipMessage =
    "POSIX modes, links and the umask are Linux's; on Windows the program uses access lists";

// True where local file names are bytes (Linux), so that a name which is
// not UTF-8 can exist. Windows names are UTF-16 text: such a name cannot be
// made there.
bool ByteNames();
inline constexpr const char* kByteNamesSkipMessage = "Windows file names are UTF-16 text; no name there is invalid UTF-8";

// Caps the size of every file this process writes, as a full disk stops a
// write half-way, until the object goes. nullptr where the system has no
// such limit for a process (Windows).
class FileSizeCap {
 public:
  static std::unique_ptr<FileSizeCap> Set(std::uint64_t bytes);
  ~FileSizeCap();
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  FileSizeCap() = default;
  std::uint64_t saved_ = 0;
};
inline constexpr const char* kFileSizeCapSkipMessage = "Windows has no per-process file size limit to fail a write";

// p in a form the test may walk however deep the tree below it goes: p
// itself on Linux; on Windows the "\\?\" form, since without it the C++
// library stops at 260 characters where the program under test does not.
std::filesystem::path LongPath(const std::filesystem::path& p);

// Every entry below root, as its path relative to root with '/' between
// names, and its kind: 'd' a folder, 'l' a symbolic link (not followed),
// 'f' anything else. Depth-first, in no particular order. On Windows it is
// walked on the Linux side: Wine shows links as their targets, and the C++
// library's walk loses its way past 260 characters even in the "\\?\" form.
struct TreeEntry {
  std::string rel;
  char kind;
};
std::vector<TreeEntry> WalkTree(const std::filesystem::path& root);

// The names in dir, sorted, so that a leftover temporary or backup file
// fails an equality check.
std::vector<std::string> Entries(const std::filesystem::path& dir);

}  // namespace support

// Skips the current test, with the reason, where files have no POSIX modes.
#define SKIP_WITHOUT_POSIX_FILES()                                                  \
  do {                                                                            \
    if (!::support::PosixFiles()) GTEST_SKIP() << ::support::kPosixFilesSkipMessage; \
  } while (0)
