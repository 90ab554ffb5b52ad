// Both listings and their order.
#include <algorithm>

#include "files/errors.h"
#include "files/listing.h"
#include "files/manager.h"
#include "files/paths.h"
#include "platform/paths.h"

namespace files {
namespace {

// Appends the lower-case form of one code point (its simple case mapping for
// the Latin, Greek and Cyrillic capitals; other characters unchanged).
void appendLower(std::string& out, char32_t c) {
  if (c == 0x178) {
    c = 0xFF;
  } else if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) ||
             (c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F)) {
    c += 0x20;
  } else if (c >= 0x400 && c <= 0x40F) {
    c += 0x50;
  } else if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Latin Extended-A pairs capitals and small letters; the run from
    // U+0139 to U+0148 and from U+0179 on has the capital at the odd place.
    bool oddCapital = (c >= 0x139 && c <= 0x148) || c >= 0x179;
    if ((c % 2 == 1) == oddCapital) c += 1;
  }
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

// The sort key of a name: lower-cased where the text is UTF-8 of the first
// two planes' common scripts, every other byte kept as it is.
std::string sortKey(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
      ++i;
      continue;
    }
    size_t len = b >= 0xC2 && b <= 0xDF ? 2 : (b >= 0xE0 && b <= 0xEF ? 3 : 0);
    bool valid = len != 0 && i + len <= name.size();
    for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80;
    if (!valid) {
      out += name[i];
      ++i;
      continue;
    }
    char32_t c = len == 2 ? ((b & 0x1F) << 6) | (name[i + 1] & 0x3F)
                          : ((b & 0x0F) << 12) | ((name[i + 1] & 0x3F) << 6) | (name[i + 2] & 0x3F);
    if (c >= 0x800 || len == 2) {
      appendLower(out, c);
    } else {
      out.append(name.substr(i, len));  // an overlong form: kept as bytes
    }
    i += len;
  }
  return out;
}

// Folders first, then everything else; by lower-cased name within each.
void sortEntries(std::vector<Entry>& entries) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) keys.emplace_back(sortKey(entries[i].Name), i);
  std::sort(keys.begin(), keys.end(), [&entries](const auto& a, const auto& b) {
    bool da = entries[a.second].IsDir, db = entries[b.second].IsDir;
    if (da != db) return da;
    return a.first < b.first;
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (const auto& k : keys) sorted.push_back(std::move(entries[k.second]));
  entries = std::move(sorted);
}

common::Result<Listing> Manager::ListLocal(const std::string& path) {
  std::string wanted = path;
  if (wanted.empty()) {
    wanted = platform::HomeDir();
    if (wanted.empty()) return common::Error("the home directory is not available");
  }
  auto clean = localPathArg(wanted);
  if (!clean) return explained(clean.error());
  if (clean->empty()) return common::Error("the home directory is not available");

  Listing l;
  if (*clean == kDrives) {
    auto roots = platform::VolumeRoots();
    if (!roots) return explained(roots.error());
    l.Path = l.Parent = l.DisplayPath = std::string(kDrives);
    l.CanUp = false;
    for (const std::string& root : *roots) {
      Entry e;
      e.Name = root;
      e.Path = root;
      e.IsDir = true;
      l.Entries.push_back(std::move(e));
    }
    return l;
  }

  auto info = platform::StatPath(*clean);
  if (!info) return explained(info.error());
  if (info->type != platform::FileType::Directory) return common::Error("the path is not a folder");
  auto items = platform::ReadDirInfo(*clean);
  if (!items) return explained(items.error());

  l.Entries.reserve(items->size());
  for (platform::DirEntry& d : *items) {
    if (!listedName(d.name)) continue;
    Entry e;
    e.IsLink = d.type == platform::FileType::Symlink;
    e.IsDir = d.type == platform::FileType::Directory;
    e.Path = toPathArg(joinLocal(*clean, d.name), Side::Local);
    if (d.hasInfo) {
      e.ModTime = d.info.modTimeMs;
      e.Size = d.type == platform::FileType::Regular || d.type == platform::FileType::Other ? d.info.size : 0;
    }
    e.Name = std::move(d.name);
    l.Entries.push_back(std::move(e));
  }
  sortEntries(l.Entries);
  Parent up = parentLocal(*clean);
  l.Path = toPathArg(*clean, Side::Local);
  l.DisplayPath = displayText(*clean);
  l.Parent = toPathArg(up.path, Side::Local);
  l.CanUp = up.canUp;
  return l;
}

common::Result<Listing> Manager::ListRemote(const std::string& path, std::string* profileID) {
  auto lease = acquire();
  if (!lease) return std::move(lease).error();
  Session& s = **lease;
  const common::Token& token = shutToken();

  auto folder = remotePathArg(s.home, path);
  if (!folder) return explained(folder.error());
  auto info = s.sftp->Stat(token, *folder);
  if (!info) return explained(info.error());
  if (!info->IsDir()) return common::Error("the path is not a folder");
  // Every request is bounded by the session's stall limit; a server that
  // stops answering ends this listing with "the server stopped answering"
  // and the session is dropped as lost.
  std::size_t tooLong = 0;
  auto names = s.sftp->ReadDir(token, *folder, &tooLong);
  if (!names) return explained(names.error());
  if (tooLong > 0) logf("skipped %d over-long names in remote folder %s", tooLong, *folder);

  Listing l;
  l.Entries.reserve(names->size());
  for (sftp::Name& n : *names) {
    // The server names the entries. Every name that is one element of this
    // folder is listed, exactly as it is (its path argument carries white
    // space at its end, backslashes and bytes that are not UTF-8 unchanged);
    // one that would reach outside it ("/", "..", NUL) or is too long to be
    // named again is not.
    if (!listedName(n.name)) continue;
    std::string entryPath = joinRemote(*folder, n.name);
    if (entryPath.size() > kMaxPathBytes) continue;
    Entry e;
    e.IsLink = n.attrs.IsLink();
    e.IsDir = n.attrs.IsDir();
    if (!e.IsLink && !e.IsDir && n.attrs.size) {
      e.Size = static_cast<std::int64_t>(std::min<std::uint64_t>(*n.attrs.size, INT64_MAX));
    }
    if (n.attrs.mtime && *n.attrs.mtime != 0) e.ModTime = static_cast<std::int64_t>(*n.attrs.mtime) * 1000;
    e.Path = toPathArg(entryPath, Side::Remote);
    e.Name = std::move(n.name);
    l.Entries.push_back(std::move(e));
  }
  sortEntries(l.Entries);
  Parent up = parentRemote(*folder);
  l.Path = toPathArg(*folder, Side::Remote);
  l.DisplayPath = displayText(*folder);
  l.Parent = toPathArg(up.path, Side::Remote);
  l.CanUp = up.canUp;
  if (profileID) *profileID = s.profileID;
  return l;
}

common::Result<std::string> Manager::CheckRemoteFolder(const std::string& profileID, const std::string& path) {
  auto lease = acquire();
  if (!lease) return std::move(lease).error();
  Session& s = **lease;
  // Another Connect may have put a session of another profile in place
  // since the caller's own.
  if (s.profileID != profileID) return common::Error("open a server connection first");
  auto folder = remotePathArg(s.home, path);
  if (!folder) return explained(folder.error());
  auto [limited, cancelCheck] = common::WithTimeout(shutToken(), kSessionCheckLimit);
  auto info = s.sftp->Stat(limited, *folder);
  const bool late = limited.Done() && !shutToken().Done();
  cancelCheck();
  if (!info && late) return common::Error("the server did not answer in time");
  if (!info) return explained(info.error());
  if (!info->IsDir()) return common::Error("the path is not a folder");
  return toPathArg(*folder, Side::Remote);
}

}  // namespace files
