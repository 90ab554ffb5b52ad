/*
 * Holds the server paths still to be removed, grouped by profile, and removes a batch of them over
 * a live session. Take forgets what it returns, so removeLeftovers records again each path it
 * could not remove.
 */
#include "files/transfer/temp_registry.h"

#include "files/errors.h"
#include "files/manager.h"
#include "files/transfer/queue.h"

namespace files::transfer {

void TempRegistry::Add(const std::string& profileID, const std::string& path) {
  std::lock_guard<std::mutex> g(mu);
  paths[profileID].insert(path);
}

void TempRegistry::Forget(const std::string& profileID, const std::string& path) {
  std::lock_guard<std::mutex> g(mu);
  auto it = paths.find(profileID);
  if (it == paths.end()) return;
  it->second.erase(path);
  // An emptied set goes too, so the map holds only profiles that still have a path.
  if (it->second.empty()) paths.erase(it);
}

std::vector<std::string> TempRegistry::Take(const std::string& profileID) {
  std::lock_guard<std::mutex> g(mu);
  auto it = paths.find(profileID);
  if (it == paths.end()) return {};
  std::vector<std::string> out(it->second.begin(), it->second.end());
  paths.erase(it);
  return out;
}

void removeLeftovers(Queue& q, const std::shared_ptr<Session>& s, const std::vector<std::string>& paths) {
  s->addRef();
  Lease lease(s);
  const std::chrono::milliseconds stall = q.stallLimit;
  auto [token, stop] = common::WithTimeout(s->alive(), kLeftoverLimit);
  int removed = 0;
  for (const std::string& path : paths) {
    // Once the overall limit or the session has ended, no more requests go out: the remaining
    // paths are recorded again, and the loop runs on to reach them all.
    if (token.Done()) {
      q.temps.Add(s->profileID, path);
      continue;
    }
    auto [limited, stopOne] = common::WithTimeout(token, stall);
    auto r = s->sftp->Remove(limited, path);
    stopOne();
    if (r || isNotFound(r.error())) {
      ++removed;
    } else {
      q.temps.Add(s->profileID, path);
    }
  }
  stop();
  q.manager.logf("removed %d of %d leftover temporary files profile %s", removed, static_cast<int>(paths.size()),
                 s->profileID);
}

}  // namespace files::transfer
