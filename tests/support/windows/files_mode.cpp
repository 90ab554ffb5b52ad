#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/files.h"
#include "support/process.h"
#include "support/windows/host_client.h"

namespace support {

// The Linux mode bits of a file the test reaches through Wine's Z: drive,
// read by stat on the Linux side.
unsigned ModeOf(const std::filesystem::path& p) {
  CommandResult r = RunCommand({"stat", "-c", "%a", host::ToHostPath(p)});
  EXPECT_EQ(r.exitCode, 0) << p << ": " << r.err;
  return r.exitCode == 0 ? static_cast<unsigned>(std::stoul(r.out, nullptr, 8)) : 0;
}

void MakeExecutable(const std::filesystem::path& p) {
  CommandResult r = RunCommand({"chmod", "0755", host::ToHostPath(p)});
  EXPECT_EQ(r.exitCode, 0) << "chmod " << p << ": " << r.err;
}

void SetMode(const std::filesystem::path& p, unsigned mode) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%o", mode);
  CommandResult r = RunCommand({"chmod", octal, host::ToHostPath(p)});
  EXPECT_EQ(r.exitCode, 0) << "chmod " << p << ": " << r.err;
}

void GiveToUser(const std::filesystem::path& p, const std::string& user) {
  // "id" first, so a missing account is no failure, as on Linux.
  if (RunCommand({"id", "-u", user}).exitCode != 0) return;
  CommandResult r = RunCommand({"chown", "-h", user + ":", host::ToHostPath(p)});
  EXPECT_EQ(r.exitCode, 0) << "chown " << p << ": " << r.err;
}

unsigned CurrentUmask() { return 0; }

void MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  CommandResult r = RunCommand({"ln", "-s", host::ToHostPath(target), host::ToHostPath(link)});
  EXPECT_EQ(r.exitCode, 0) << "ln -s " << link << ": " << r.err;
}

bool IsLink(const std::filesystem::path& p) {
  // Without the "\\?\" of LongPath, which the Linux name has no use for.
  std::wstring w = p.native();
  if (w.starts_with(L"\\\\?\\")) w.erase(0, 4);
  return RunCommand({"test", "-L", host::ToHostPath(std::filesystem::path(w))}).exitCode == 0;
}

void MakeFifo(const std::filesystem::path& p) {
  CommandResult r = RunCommand({"mkfifo", "-m", "600", host::ToHostPath(p)});
  EXPECT_EQ(r.exitCode, 0) << "mkfifo " << p << ": " << r.err;
}

void MakeSocketFile(const std::filesystem::path& p) {
  CommandResult r = RunCommand({"python3", "-c", "import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])",
                                host::ToHostPath(p)});
  EXPECT_EQ(r.exitCode, 0) << "bind " << p << ": " << r.err;
}

std::string OwnerOf(const std::filesystem::path& p) {
  CommandResult r = RunCommand({"stat", "-c", "%U", host::ToHostPath(p)});
  EXPECT_EQ(r.exitCode, 0) << p << ": " << r.err;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.exitCode == 0 ? r.out : std::string();
}

bool PosixFiles() { return false; }

std::filesystem::path LongPath(const std::filesystem::path& p) {
  std::filesystem::path abs = std::filesystem::absolute(p).make_preferred();
  if (abs.native().starts_with(L"\\\\?\\")) return abs;
  return std::filesystem::path(L"\\\\?\\" + abs.native());
}

std::vector<TreeEntry> WalkTree(const std::filesystem::path& root) {
  std::wstring w = root.native();
  if (w.starts_with(L"\\\\?\\")) w.erase(0, 4);
  CommandResult r = RunCommand({"find", host::ToHostPath(std::filesystem::path(w)), "-mindepth", "1", "-printf", "%y %P\\0"});
  EXPECT_EQ(r.exitCode, 0) << "find " << root << ": " << r.err;
  std::vector<TreeEntry> out;
  for (std::size_t at = 0; at < r.out.size();) {
    std::size_t end = r.out.find('\0', at);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(at, end - at);
    if (line.size() > 2) out.push_back({line.substr(2), line[0] == 'd' || line[0] == 'l' ? line[0] : 'f'});
    at = end + 1;
  }
  return out;
}

bool ByteNames() { return false; }

std::unique_ptr<FileSizeCap> FileSizeCap::Set(std::uint64_t) { return nullptr; }

FileSizeCap::~FileSizeCap() = default;

}  // namespace support
