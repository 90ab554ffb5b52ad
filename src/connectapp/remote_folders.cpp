/*
 * Holds a map from profile id to folder in memory, loaded from a JSON file on first use and
 * written back by a background task. Last, Remember and Forget take mu, load if needed and touch
 * the map, then report problems or spawn the writer once mu is released. The counters changes and
 * written tell writeLoop whether the file is behind, and the writing flag keeps it to one loop at
 * a time. Flush, which the destructor also runs, waits for that loop to end.
 */
#include "connectapp/remote_folders.h"

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/text.h"
#include "platform/file.h"

namespace connectapp {
namespace {

using Folders = std::map<std::string, std::string>;

common::Result<Folders> decode(std::string_view text) {
  // With exceptions turned off, bad input yields a discarded value instead of a throw.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return common::Error("not valid JSON");
  if (!doc.is_object()) return common::Error("not a JSON object");
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_number_integer()) return common::Error("no version");
  if (*version != kRemoteFoldersVersion) return common::Error("unknown version " + version->dump());
  auto list = doc.find("folders");
  if (list == doc.end() || !list->is_object()) return common::Error("no folders");
  Folders out;
  for (const auto& [id, folder] : list->items()) {
    // One bad entry rejects the whole file, so a partly read map is never returned.
    if (!folder.is_string() || folder.get_ref<const std::string&>().empty()) {
      return common::Error("the folder of profile " + common::Quote(id) + " is not a path");
    }
    out[id] = folder.get<std::string>();
  }
  return out;
}

std::string encode(const Folders& folders) {
  nlohmann::ordered_json doc;
  doc["version"] = kRemoteFoldersVersion;
  // Starting from an explicit object makes an empty map write {} rather than null, which decode
  // would refuse. The reference holds only while no further key is added to doc, since
  // ordered_json keeps its members in a vector.
  nlohmann::ordered_json& list = doc["folders"] = nlohmann::ordered_json::object();
  for (const auto& [id, folder] : folders) list[id] = folder;
  // The folders are path arguments, which are UTF-8 by construction; the
  // replacement only keeps a stray byte from throwing.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

RemoteFolders::RemoteFolders(std::string p, Report r) : path(std::move(p)), report(std::move(r)) {}

RemoteFolders::~RemoteFolders() { Flush(); }

std::string RemoteFolders::loadLocked() {
  if (loaded) return "";
  // Set before reading, so a failed load is neither retried nor reported again; the map then
  // simply starts empty.
  loaded = true;
  auto data = platform::ReadFile(path);
  if (!data && platform::IsNotExist(data.error())) {
    // Where the file system has no hard links, a write cut short between
    // its two renames leaves the previous copy only under ".bak".
    data = platform::ReadFile(path + ".bak");
    if (!data && platform::IsNotExist(data.error())) return "";
  }
  if (!data) return "could not read " + path + ": " + data.error().Message() + "; servers open in their home folders";
  auto decoded = decode(*data);
  if (!decoded) {
    return path + " is damaged (" + decoded.error().Message() + "); servers open in their home folders";
  }
  folders = std::move(*decoded);
  return "";
}

std::string RemoteFolders::Last(const std::string& profileID) {
  std::string note, folder;
  {
    std::lock_guard<std::mutex> g(mu);
    note = loadLocked();
    if (auto it = folders.find(profileID); it != folders.end()) folder = it->second;
  }
  if (!note.empty() && report) report(note);
  return folder;
}

void RemoteFolders::Remember(const std::string& profileID, const std::string& folder) {
  if (profileID.empty() || folder.empty()) return;
  std::string note;
  bool start = false;
  {
    std::lock_guard<std::mutex> g(mu);
    note = loadLocked();
    if (!forgotten.contains(profileID)) {
      // A repeat of the stored folder changes nothing and costs no write: "/a" then "/a" writes
      // once, a following "/b" counts as a change.
      auto [it, added] = folders.try_emplace(profileID, folder);
      if (added || it->second != folder) {
        it->second = folder;
        start = changedLocked();
      }
    }
  }
  if (!note.empty() && report) report(note);
  if (start) writer.Spawn([this] { writeLoop(); });
}

void RemoteFolders::Forget(const std::string& profileID) {
  std::string note;
  bool start = false;
  {
    std::lock_guard<std::mutex> g(mu);
    note = loadLocked();
    // Recorded even when no folder was stored, so a late Remember is still turned away. The set
    // lives in memory only.
    forgotten.insert(profileID);
    if (folders.erase(profileID) > 0) start = changedLocked();
  }
  if (!note.empty() && report) report(note);
  if (start) writer.Spawn([this] { writeLoop(); });
}

void RemoteFolders::Flush() {
  std::unique_lock<std::mutex> g(mu);
  idle.wait(g, [this] { return !writing; });
}

bool RemoteFolders::changedLocked() {
  ++changes;
  if (writing) return false;
  // Set here, before the caller spawns the task, so a second change arriving in between does not
  // start another writer.
  writing = true;
  return true;
}

void RemoteFolders::writeLoop() {
  std::unique_lock<std::mutex> g(mu);
  while (written != changes) {
    const std::uint64_t covers = changes;
    const std::string data = encode(folders);
    const bool failedBefore = failing;
    g.unlock();
    common::Status saved = platform::ReplaceFileAtomic(path, data, "remote-folders-", ".tmp");
    // A disk that keeps failing is said once, not at every folder the
    // user opens.
    if (!saved && !failedBefore && report) report("could not save " + path + ": " + saved.error().Message());
    g.lock();
    failing = !saved;
    // Advances to the count taken before the write, even if it failed, so a failing disk cannot
    // make this loop spin. If changes goes from 3 to 4 during the write, written becomes 3 and the
    // loop runs again.
    written = covers;
  }
  // Cleared under the same hold of mu as the last comparison, so a change is either seen by this
  // loop or starts a new one.
  writing = false;
  idle.notify_all();
}

}  // namespace connectapp
