// The last remote folder the user looked at, per profile, kept in
// "remote-folders.json" beside the profile file so that opening a server
// starts where the user left it, also after a restart. The file is a
// convenience: a missing one means every server opens in its home folder,
// and a damaged one is logged, ignored and replaced by the next write.
//
// Owner: the Core makes one per process beside its profile store. Every
// method may be called from any thread. mu guards the map, the written
// count and the writer flag; the file is written by at most one task at a
// time, in the background and never with mu held, so a listing that
// changes the folder never waits for the disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "files/task_group.h"

namespace connectapp {

// The file's name in the configuration folder.
inline constexpr std::string_view kRemoteFoldersFile = "remote-folders.json";
// The file's layout: {"version": 1, "folders": {profile id: path argument}}.
inline constexpr int kRemoteFoldersVersion = 1;

class RemoteFolders {
 public:
  // Where the store's log lines go (a damaged file, a failed write).
  using Report = std::function<void(const std::string& line)>;

  // A store over the file at path. Nothing is read until the first call,
  // so report may reach a logger that is installed after construction.
  RemoteFolders(std::string path, Report report);
  // Waits for a write under way.
  ~RemoteFolders();
  RemoteFolders(const RemoteFolders&) = delete;
  RemoteFolders& operator=(const RemoteFolders&) = delete;

  const std::string& Path() const { return path; }
  // The folder last remembered for the profile (a path argument of the
  // file manager); "" when there is none.
  std::string Last(const std::string& profileID);
  // Remembers folder for the profile and has the file rewritten when that
  // changed anything. Never fails: a write that fails is logged, and the
  // next change writes the whole map again. A profile forgotten before is
  // not remembered again (a listing that ran beside the deletion).
  void Remember(const std::string& profileID, const std::string& folder);
  // Drops the profile's folder for good (its profile was deleted).
  void Forget(const std::string& profileID);
  // Returns once every change made before the call is on disk or its write
  // has failed.
  void Flush();

 private:
  // With mu held: reads the file on first use; the line to log about it
  // (after mu is let go), or "".
  std::string loadLocked();
  // With mu held: counts a change of the map; true when the caller must
  // start the writer (after mu is let go), false when one runs already and
  // picks the change up before it ends.
  bool changedLocked();
  // The writer's task: writes the map until the file holds the last change.
  void writeLoop();

  const std::string path;
  const Report report;

  std::mutex mu;
  std::condition_variable idle;                // the writer ended
  bool loaded = false;                         // mu
  std::map<std::string, std::string> folders;  // mu
  std::set<std::string> forgotten;             // mu
  std::uint64_t changes = 0;                   // mu: changes made to folders
  std::uint64_t written = 0;                   // mu: changes the last write covered
  bool writing = false;                        // mu
  bool failing = false;                        // mu: the last write failed
  // The writer's thread; last, so that it is joined before the fields go.
  files::TaskGroup writer;
};

}  // namespace connectapp
