// Small fixtures for the Windows file tests: a temporary folder named in
// UTF-8 as the program names paths, whole-file reads and writes through wide
// paths, and a reader of a file's access list. Each test owns its folder,
// which goes with everything in it when the test ends.
#pragma once

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/random.h"
#include "platform/windows/text.h"

namespace fstest {

inline std::filesystem::path Wide(const std::string& utf8) {
  return std::filesystem::path(platform::win::Widen(utf8).value());
}

inline std::string Utf8(const std::filesystem::path& p) { return platform::win::Narrow(p.native()); }

class TempFolder {
 public:
  TempFolder() {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, base);
    std::filesystem::path p(std::wstring(base, n));
    path_ = p / (L"zevrin-fs-" + Wide(platform::RandomHex(6).value()).native());
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    // Read-only marks would stop remove_all on Windows.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The folder in UTF-8 with the system's separators.
  std::string Path() const { return Utf8(path_); }
  // A name inside it, joined the way portable code joins: with "/".
  std::string operator/(const std::string& name) const { return Path() + "/" + name; }

 private:
  std::filesystem::path path_;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(Wide(path), std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void Spit(const std::string& path, const std::string& data) {
  std::ofstream out(Wide(path), std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out.good()) << path;
  out << data;
}

inline std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(Wide(folder))) out.push_back(Utf8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "";
  std::string out = platform::win::Narrow(text);
  LocalFree(text);
  return out;
}

inline std::string CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  std::string out;
  if (GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    out = SidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  }
  CloseHandle(token);
  return out;
}

struct AceRecord {
  std::string sid;
  BYTE type = 0;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
};
struct AclRecord {
  bool read = false;
  bool isProtected = false;
  std::vector<AceRecord> aces;
};

// The access list of a file or folder as GetSecurityInfo reads it back.
inline AclRecord ReadAcl(const std::string& path) {
  AclRecord r;
  HANDLE h = CreateFileW(Wide(path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return r;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  CloseHandle(h);
  if (rc != ERROR_SUCCESS) return r;
  r.read = true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(sd, &control, &revision)) r.isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    AceRecord a;
    a.type = allowed->Header.AceType;
    a.flags = allowed->Header.AceFlags;
    a.mask = allowed->Mask;
    a.sid = SidText(reinterpret_cast<PSID>(&allowed->SidStart));
    r.aces.push_back(a);
  }
  LocalFree(sd);
  return r;
}

inline bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The owner-only list: protected, one entry granting the current user full
// access (handed down to what a folder holds). Wine 8 keeps no access lists:
// it turns one into the Unix mode bits and reads back a list made from them,
// always with SYSTEM beside the owner, never protected. There, the list read
// back must grant nobody else anything.
inline void ExpectOwnerOnly(const std::string& path, bool folder) {
  AclRecord acl = ReadAcl(path);
  ASSERT_TRUE(acl.read) << path;
  std::string listed;
  for (const AceRecord& a : acl.aces) {
    listed += " [" + a.sid + " type " + std::to_string(a.type) + " flags " + std::to_string(a.flags) + " mask " +
              std::to_string(a.mask) + "]";
  }
  const std::string user = CurrentUserSid();
  if (UnderWine()) {
    bool userFound = false;
    for (const AceRecord& a : acl.aces) {
      userFound = userFound || (a.sid == user && a.type == ACCESS_ALLOWED_ACE_TYPE);
      const bool allowedToOthers = a.type == ACCESS_ALLOWED_ACE_TYPE && a.sid != user && a.sid != "S-1-5-18";
      EXPECT_FALSE(allowedToOthers) << path << listed;
    }
    EXPECT_TRUE(userFound) << path << listed;
    return;
  }
  EXPECT_TRUE(acl.isProtected) << path << listed;
  ASSERT_EQ(acl.aces.size(), 1u) << path << listed;
  EXPECT_EQ(acl.aces[0].type, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(acl.aces[0].sid, user);
  EXPECT_EQ(acl.aces[0].mask & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
  const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  EXPECT_EQ(acl.aces[0].flags & inherit, folder ? inherit : 0);
}

// A list that others may read: not protected on Windows, an entry for
// Everyone (the Unix "other" bits) under Wine.
inline void ExpectNotOwnerOnly(const std::string& path) {
  AclRecord acl = ReadAcl(path);
  ASSERT_TRUE(acl.read) << path;
  if (!UnderWine()) {
    EXPECT_FALSE(acl.isProtected) << path;
    return;
  }
  bool world = false;
  for (const AceRecord& a : acl.aces) world = world || a.sid == "S-1-1-0";
  EXPECT_TRUE(world) << path;
}

}  // namespace fstest
