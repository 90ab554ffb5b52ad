// The server-side temporary files of copies, by profile, from the moment a
// copy makes one until it is known to be gone (renamed onto its destination
// or removed). A copy whose session is lost can't remove its own; the next
// session of the same profile removes what is left, in the background and
// bounded, and only names recorded here: a ".zevrin-*.partial" file the
// program did not make (another program's copy in progress) is never
// touched, whatever its name.
//
// Local temporary files are not recorded: the local disk does not go away
// with a session, so a failed copy removes its own at once, and a removal
// that fails even so is logged with the path. Nothing here outlives the
// process, so a crash of the program mid-copy leaves its temporary files.
//
// Locks: mu guards paths and is a leaf; nothing is waited for under it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace files {
class Session;
}

namespace files::transfer {

class Queue;

class TempRegistry {
 public:
  void Add(const std::string& profileID, const std::string& path);
  void Forget(const std::string& profileID, const std::string& path);
  // Every path recorded for the profile; they are forgotten.
  std::vector<std::string> Take(const std::string& profileID);

 private:
  std::mutex mu;
  std::map<std::string, std::set<std::string>> paths;
};

// How long removing what earlier sessions of a profile left may take in
// all: a server slow to answer must not hold the task (and Shutdown) long.
inline constexpr std::chrono::milliseconds kLeftoverLimit{30000};

// Removes paths on s's server, each request bounded by the transfers'
// stall limit and all of them by kLeftoverLimit and the session's life.
// A path that is already gone counts as removed; one that can't be removed
// now is recorded again for a later session.
void removeLeftovers(Queue& q, const std::shared_ptr<Session>& s, const std::vector<std::string>& paths);

}  // namespace files::transfer
