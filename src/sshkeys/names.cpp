#include "sshkeys/names.h"

#include <array>
#include <filesystem>

#include "common/fs_path.h"
#include "common/text.h"
#include "platform/file.h"
#include "platform/lookup.h"

namespace sshkeys {
namespace {

constexpr const char* kFolderPathInName = "enter a key name without a folder path";
constexpr const char* kBadCharacters = "use a key name made of letters, numbers, dots, hyphens, or underscores";
constexpr const char* kReserved = "choose a different key name";
constexpr const char* kFolderRequired = "the key folder is required";
// The suggestions stop here; a folder with a thousand keys of one name
// needs a name from the user.
constexpr int kLastSuggestion = 1000;

bool isAsciiAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Windows opens a device for these names whatever follows the first dot,
// so a key file named "con" or "com1.txt" could never be written there; the
// rule holds on every system so that a profile moves between them.
bool isReservedDeviceName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  static constexpr std::array<std::string_view, 4> fixed{"CON", "PRN", "AUX", "NUL"};
  for (auto f : fixed) {
    if (equalFold(stem, f)) return true;
  }
  if (stem.size() == 4 && (equalFold(stem.substr(0, 3), "COM") || equalFold(stem.substr(0, 3), "LPT"))) {
    return stem[3] >= '1' && stem[3] <= '9';
  }
  return false;
}

}  // namespace

common::Result<std::string> CleanName(std::string_view raw) {
  std::string name(common::TrimSpace(raw));
  if (name.empty()) name = kDefaultKeyName;
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos) {
    return common::Error(kFolderPathInName);
  }
  if (name.size() > kMaxKeyNameBytes) return common::Error(kBadCharacters);
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = isAsciiAlnum(c) || (i > 0 && (c == '.' || c == '-' || c == '_'));
    if (!ok) return common::Error(kBadCharacters);
  }
  if (name.size() >= 4 && equalFold(std::string_view(name).substr(name.size() - 4), ".pub")) {
    return common::Error(kBadCharacters);
  }
  if (isReservedDeviceName(name)) return common::Error(kReserved);
  return name;
}

std::string CleanFolder(std::string_view raw) {
  std::string_view trimmed = common::TrimSpace(raw);
  if (trimmed.empty()) return "";
  std::string folder = common::Utf8FromPath(common::PathFromUtf8(trimmed).lexically_normal());
  // A trailing separator would make a lookup follow a link at the end of the
  // path, so the folder is always named without one.
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  return folder;
}

common::Result<bool> EntryExists(const std::string& path) {
  auto info = platform::LookupNoFollow(path);
  if (info) return true;
  if (platform::IsNotExist(info.error())) return false;
  return std::move(info).error();
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

common::Result<std::string> SuggestName(std::string_view rawFolder, std::string_view rawName) {
  auto name = CleanName(rawName);
  if (!name) return std::move(name).error();
  std::string folder = CleanFolder(rawFolder);
  if (folder.empty()) return common::Error(kFolderRequired);
  for (int n = 2; n <= kLastSuggestion; ++n) {
    std::string candidate = *name + "_" + std::to_string(n);
    if (candidate.size() > kMaxKeyNameBytes) break;
    std::string path = JoinPath(folder, candidate);
    auto priv = EntryExists(path);
    if (!priv) return std::move(priv).error();
    if (*priv) continue;
    auto pub = EntryExists(path + ".pub");
    if (!pub) return std::move(pub).error();
    if (!*pub) return candidate;
  }
  return common::Error("could not find an unused key name");
}

}  // namespace sshkeys
