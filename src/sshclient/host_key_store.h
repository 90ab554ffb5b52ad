// HostKeyStore decides whether a server's host key is trusted. It owns the
// program's own known_hosts file (the only file it writes) and reads further
// known_hosts files, in practice the user's OpenSSH one, without ever writing
// them. A key never seen before refuses the connection and waits in memory
// for the user to approve its fingerprint; a changed or revoked key refuses
// the connection and is never replaced by the store.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/result.h"
#include "sshclient/errors.h"
#include "sshclient/host_key_callback.h"

namespace sshclient {

// Thread safety: every operation may be called from any thread. mu guards
// pending and serialises reading and rewriting of path; no other lock is taken
// while it is held. Check functions returned by Callback() hold a shared
// reference to the store, so the store lives as long as any of them.
class HostKeyStore : public std::enable_shared_from_this<HostKeyStore> {
 public:
  // Creates the folder of path (mode 0700) and path itself (empty, mode 0600)
  // when missing. Extra paths that are empty, equal to path, missing or
  // folders are dropped now and never looked at again.
  static common::Result<std::shared_ptr<HostKeyStore>> New(const std::string& path,
                                                            const std::vector<std::string>& extraPaths);

  const std::string& Path() const { return path; }
  // The extra files kept at construction.
  const std::vector<std::string>& ExtraPaths() const { return extra; }

  // What one dial needs from the store, bound to a single reading of the
  // files: the check and the key types it holds per server.
  struct DialHostKeys {
    HostKeyCallback check;
    HostKeyTypes keyTypes;
  };

  // Reads all files now and returns a check for one dial, bound to what was
  // read: later changes to the files are not seen by it. Malformed lines are
  // passed over and logged, one log line per read; a read-only file that has
  // gone since the store was made reads as empty.
  common::Result<HostKeyCallback> Callback();
  // Callback() with the key types from the same reading.
  common::Result<DialHostKeys> ForDial();

  // Where reads report the malformed lines they passed over; none by default.
  void SetLog(std::shared_ptr<common::Logger> log);

  // Appends the pending key of host (an address or "host:port" text) to the
  // program's file, when fingerprint equals the pending key's exactly.
  common::Status Approve(const std::string& host, const std::string& fingerprint);

  // Drops the pending key of host and removes the host's lines from the
  // program's file. Comments, blank lines, marker lines and malformed lines
  // stay as they are.
  common::Status Forget(const std::string& host);

  // The key waiting for approval under host, if any.
  std::optional<HostKeyError> Pending(const std::string& host) const;

 private:
  HostKeyStore(std::string path, std::vector<std::string> extra) : path(std::move(path)), extra(std::move(extra)) {}

  const std::string path;
  const std::vector<std::string> extra;
  mutable std::mutex mu;
  std::map<std::string, HostKeyError> pending;  // by address; kind "unknown" only
  std::shared_ptr<common::Logger> log;          // mu
};

inline common::Result<std::shared_ptr<HostKeyStore>> NewHostKeyStore(const std::string& path,
                                                                     const std::vector<std::string>& extraPaths) {
  return HostKeyStore::New(path, extraPaths);
}

// Whether a trimmed known_hosts line names address among the hosts of its
// first field (each normalised, compared exactly). Hashed names and
// wildcard patterns never match.
bool KnownHostLineMatches(std::string_view line, const std::string& address);

// Replaces path with data through a new ".knownhosts-" file in the same
// folder, keeping the previous file as path + ".bak" until the new one is in
// place. The new file has mode 0600.
common::Status WriteFileAtomic(const std::string& path, const std::string& data);

}  // namespace sshclient
