// One SFTP session of the file manager: its own SSH connection (never a
// tunnel's), the SFTP client over it, the home folder, and a count of the
// callers using it. Owner: the session owns its SSH client and SFTP client
// and closes both once; the Manager holds the current session, and every
// caller that talks to the server borrows it through a Lease.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/cancel.h"
#include "common/once.h"
#include "sftp/client.h"
#include "sshclient/client.h"

namespace files {

class Session {
 public:
  // alive is cancelled by close; parent is the Manager's root token.
  Session(std::string profileID, std::shared_ptr<sshclient::Client> ssh, std::shared_ptr<sftp::Client> sftp,
          std::string home, const common::Token& parent);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string profileID;
  const std::shared_ptr<sshclient::Client> ssh;
  const std::shared_ptr<sftp::Client> sftp;
  const std::string home;
  // Live until close: the keepalive task sleeps on it.
  const common::Token& alive() const { return aliveToken; }

  void addRef();
  void release();
  // Returns once no caller uses the session.
  void waitIdle();
  // Once: the SFTP client, then the SSH connection. Every SFTP call in
  // progress or later fails.
  void close();

 private:
  std::mutex mu;
  int refs = 0;
  std::condition_variable cv;
  common::OnceCloser once;
  common::Token aliveToken;
  common::Canceller stopAlive;
};

// A borrowed session, given back when the lease goes.
class [[nodiscard]] Lease {
 public:
  explicit Lease(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  ~Lease() {
    if (s_) s_->release();
  }
  Lease(Lease&& o) noexcept : s_(std::move(o.s_)) {}
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Session* operator->() const { return s_.get(); }
  Session& operator*() const { return *s_; }
  const std::shared_ptr<Session>& session() const { return s_; }

 private:
  std::shared_ptr<Session> s_;
};

}  // namespace files
