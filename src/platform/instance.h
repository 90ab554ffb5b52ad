// One running program per configuration folder. The first start holds an
// advisory lock on a file in that folder for as long as it runs and leaves a
// note there (where it can be reached); a later start finds the lock taken
// and reads the note. The system drops the lock when the holder ends, however
// it ends, so a killed program never blocks the next start.
//
// Owner: an InstanceLock owns the open lock file; the lock lasts until the
// InstanceLock goes or the process ends. The descriptor is closed on exec, so
// a program the holder starts (a browser) never keeps the lock alive.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/fd.h"

namespace platform {

class InstanceLock {
 public:
  // Takes the lock on the file at path, made with mode 0600 when missing and
  // never opened through a link. Fails only when the file cannot be opened or
  // locked at all; a lock that another process holds is an answer (Held()
  // false), not an error.
  static common::Result<InstanceLock> Take(const std::string& path);

  // True when this process holds the lock.
  bool Held() const { return held_; }
  // When another process holds the lock: the note it left, "" when none.
  const std::string& HolderNote() const { return holderNote_; }
  // Replaces the note that later starts read. Only the holder may.
  common::Status SetNote(std::string_view note);

 private:
  UniqueFd fd_;
  bool held_ = false;
  std::string holderNote_;
};

}  // namespace platform
