#include "profiles/store.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>

#include "common/fs_path.h"
#include "common/text.h"
#include "platform/file.h"
#include "platform/local_fs.h"
#include "platform/random.h"
#include "profiles/profile_json.h"

namespace profiles {
namespace {

common::Error notFound(std::string_view id) { return common::Error("connection " + std::string(id) + " was not found"); }

common::Result<std::string> newID() {
  std::array<std::uint8_t, 16> bytes {};
  if (auto s = platform::RandomBytes(bytes); !s) return common::Wrap(std::move(s).error(), "create profile id");
  return common::Hex(bytes);
}

common::Status writeAtomic(const std::string& path, std::string_view bytes) {
  return platform::ReplaceFileAtomic(path, bytes, "profiles-", ".tmp");
}

// The lower-case form of one code point for the letters of Latin-1, Latin
// Extended-A, Greek and Cyrillic; others stay as they are.
char32_t lowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 0x20;
  if (r < 0xC0) return r;
  if (r <= 0xDE) return r == 0xD7 ? r : r + 0x20;
  if (r >= 0x100 && r <= 0x137) return r == 0x130 ? U'i' : (r % 2 == 0 ? r + 1 : r);
  if (r >= 0x139 && r <= 0x148) return r % 2 == 1 ? r + 1 : r;
  if (r >= 0x14A && r <= 0x177) return r % 2 == 0 ? r + 1 : r;
  if (r == 0x178) return 0xFF;
  if (r >= 0x179 && r <= 0x17E) return r % 2 == 1 ? r + 1 : r;
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 0x20;
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;
  return r;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The sort key of a name: its letters lower-cased. Bytes that are not part of
// a two-byte sequence are copied unchanged (every letter mapped above is
// written in one or two bytes, and so is its lower-case form).
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendRune(out, lowerRune(c));
    } else if ((c & 0xE0) == 0xC0 && c >= 0xC2 && i + 1 < s.size() &&
               (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      char32_t r = (static_cast<char32_t>(c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      appendRune(out, lowerRune(r));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

common::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  if (path.empty()) return common::Error("profile path is required");
  std::string dir = common::Utf8FromPath(common::PathFromUtf8(path).parent_path());
  if (!dir.empty()) {
    if (auto s = platform::MakeDirs(dir, 0700); !s) return common::Wrap(std::move(s).error(), "create profile directory");
  }
  std::unique_ptr<Store> store(new Store(path));
  auto data = platform::ReadFile(path);
  if (!data && platform::IsNotExist(data.error())) {
    // No file but its backup copy: a replacement was cut short between
    // moving the old file aside and putting the new one in place. The copy
    // holds the profiles; starting empty would delete it with the first save.
    const std::string backup = path + ".bak";
    auto restored = platform::RenameNoReplace(backup, path);
    if (restored) {
      store->restoredFrom = backup;
      data = platform::ReadFile(path);
    } else if (!platform::IsNotExist(restored.error())) {
      return common::Wrap(std::move(restored).error(), "restore profiles from " + backup);
    }
  }
  if (!data) {
    if (!platform::IsNotExist(data.error())) return common::Wrap(std::move(data).error(), "read profiles");
    // A first start leaves an empty profile file behind.
    if (auto s = store->persist(); !s) return std::move(s).error();
    return store;
  }
  if (common::TrimSpace(*data).empty()) return store;
  auto list = DecodeFile(*data);
  if (!list) return common::Wrap(std::move(list).error(), "profiles file is not valid");
  // Stored profiles are checked exactly as they are: a hand-edited file with
  // a bad value stops the start rather than being repaired behind the user.
  for (const Profile& p : *list) {
    if (auto s = Validate(p); !s) return common::Wrap(std::move(s).error(), "profile " + common::Quote(p.Name));
  }
  store->profiles = std::move(*list);
  return store;
}

std::vector<Profile> Store::List() const {
  std::vector<Profile> out;
  {
    std::lock_guard<std::mutex> g(mu);
    out = profiles;
  }
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) keys.emplace_back(lower(out[i].Name), i);
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (keys[a].first != keys[b].first) return keys[a].first < keys[b].first;
    return out[a].ID < out[b].ID;
  });
  std::vector<Profile> sorted;
  sorted.reserve(out.size());
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

common::Result<Profile> Store::Get(std::string_view id) const {
  std::lock_guard<std::mutex> g(mu);
  for (const Profile& p : profiles) {
    if (p.ID == id) return p;
  }
  return notFound(id);
}

common::Result<Profile> Store::Save(Profile p) {
  for (std::string* text : {&p.Name, &p.SSHHost, &p.Username, &p.RemoteHost, &p.PrivateKeyPath, &p.JumpProfileID}) {
    *text = std::string(common::TrimSpace(*text));
  }
  if (p.AuthMethod != kAuthPrivateKey) p.PrivateKeyPath.clear();
  ApplyDefaults(p);
  if (auto s = Validate(p); !s) return std::move(s).error();

  std::lock_guard<std::mutex> g(mu);
  if (auto chain = JumpChain(p, profiles); !chain) return std::move(chain).error();
  if (!p.ID.empty()) {
    auto it = std::find_if(profiles.begin(), profiles.end(), [&](const Profile& q) { return q.ID == p.ID; });
    if (it == profiles.end()) return notFound(p.ID);
    *it = p;
  } else {
    auto id = newID();
    if (!id) return std::move(id).error();
    p.ID = std::move(*id);
    profiles.push_back(p);
  }
  if (auto s = persist(); !s) return std::move(s).error();
  return p;
}

common::Result<std::vector<Profile>> Store::JumpChainOf(const Profile& profile) const {
  std::lock_guard<std::mutex> g(mu);
  return JumpChain(profile, profiles);
}

common::Status Store::jumpUsers(std::string_view id) const {
  std::string users;
  for (const Profile& p : profiles) {
    if (p.JumpProfileID != id) continue;
    users += (users.empty() ? "" : ", ") + common::Quote(p.Name);
  }
  if (users.empty()) return common::Ok();
  return common::Error("this connection is the jump host of " + users + "; choose another jump host for them first");
}

common::Status Store::CheckDeletable(std::string_view id) const {
  std::lock_guard<std::mutex> g(mu);
  return jumpUsers(id);
}

common::Status Store::Delete(std::string_view id) {
  std::lock_guard<std::mutex> g(mu);
  if (auto s = jumpUsers(id); !s) return s;
  auto removed = std::erase_if(profiles, [&](const Profile& p) { return p.ID == id; });
  if (removed == 0) return notFound(id);
  return persist();
}

common::Status Store::persist() { return writeAtomic(path, EncodeFile(profiles)); }

}  // namespace profiles
