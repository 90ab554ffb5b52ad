// The profile store: every profile in memory, in the order they were first
// saved, and in "profiles.json" in the configuration folder. The file is read
// once when the store opens and rewritten after every change; after that the
// list in memory is the truth. One Store exists per process and is shared by
// reference; every method may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "profiles/profile.h"

namespace profiles {

class Store {
 public:
  // Opens the profile file at path, creating its folder (0700) and, when the
  // file does not exist, putting back its backup copy path + ".bak" or, when
  // there is none, creating an empty file. A file that cannot be decoded or that
  // holds an invalid profile refuses to open and is left untouched.
  static common::Result<std::unique_ptr<Store>> Open(const std::string& path);

  const std::string& Path() const { return path; }
  // The backup copy the profile file was put back from when Open found only
  // that copy; "" when the file was there (or neither was).
  const std::string& RestoredFrom() const { return restoredFrom; }
  // Copies of all profiles, sorted by name without regard to letter case,
  // then by id.
  std::vector<Profile> List() const;
  common::Result<Profile> Get(std::string_view id) const;
  // Trims, applies the defaults, validates (the jump host chain among the
  // stored profiles too), then replaces the profile with the
  // same id in place or appends a new one with a fresh id, and rewrites the
  // file. Returns the stored copy. When only the file write fails, the change
  // stays in memory and the next successful write stores it.
  common::Result<Profile> Save(Profile profile);
  // Refused while another profile names this one as its jump host.
  common::Status Delete(std::string_view id);
  // The refusal Delete would give now for a profile in use as a jump host;
  // success otherwise (also for an unknown id).
  common::Status CheckDeletable(std::string_view id) const;
  // The jump hosts of profile as they are stored now (see JumpChain).
  common::Result<std::vector<Profile>> JumpChainOf(const Profile& profile) const;

 private:
  explicit Store(std::string p) : path(std::move(p)) {}
  // Writes the list to the file; callers hold mu (or own the store alone).
  common::Status persist();
  // The refusal for deleting a jump host in use; callers hold mu.
  common::Status jumpUsers(std::string_view id) const;

  // Guards profiles and every write of the file, so writes never overlap.
  mutable std::mutex mu;
  const std::string path;
  std::string restoredFrom;
  std::vector<Profile> profiles;
};

}  // namespace profiles
