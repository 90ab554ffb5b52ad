// What one transfer knows of the folders at its destination: those it has
// seen to be real folders (no link), those it made, and the source's times
// that each folder it copied takes once the transfer's files are in. A
// folder on the way to many files is looked at once per transfer rather
// than once per file: another program could still swap it for a link later,
// a window that a look per file narrows but never closes (walker.h).
//
// Threading: the workers of one transfer share it; every call takes its
// mutex, a leaf.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace files::transfer {

// Access and modification times, milliseconds since 1970.
struct Times {
  std::int64_t accessMs = 0;
  std::int64_t modMs = 0;
};

// SFTP version 3 carries whole seconds in 32 bits.
inline std::uint32_t wireSeconds(std::int64_t ms) {
  if (ms <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(ms / 1000, UINT32_MAX));
}

class FolderBook {
 public:
  bool Seen(const std::string& path) const {
    std::lock_guard<std::mutex> g(mu_);
    return seen_.count(path) > 0;
  }
  void See(const std::string& path) {
    std::lock_guard<std::mutex> g(mu_);
    seen_.insert(path);
  }
  // Folders a creation of this transfer made (they are seen as well).
  void Made(const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& p : paths) {
      seen_.insert(p);
      made_.insert(p);
    }
  }
  // The folder copied to path is to take times at the end.
  void KeepTimes(const std::string& path, Times times) {
    std::lock_guard<std::mutex> g(mu_);
    times_.emplace_back(path, times);
  }
  // The folders this transfer made with the times each is to take, in the
  // order they were copied.
  std::vector<std::pair<std::string, Times>> MadeWithTimes() const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::pair<std::string, Times>> out;
    for (const auto& entry : times_) {
      if (made_.count(entry.first) > 0) out.push_back(entry);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> seen_;
  std::set<std::string> made_;
  std::vector<std::pair<std::string, Times>> times_;
};

}  // namespace files::transfer
