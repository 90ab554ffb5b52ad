// The file manager behind the two-pane Files screen: the local computer on
// one side, a server reached over SFTP with a saved profile's SSH settings
// on the other. The Manager is made once by the application core and lives
// for the whole process. It owns at most one SFTP session at a time, on an
// SSH connection of its own, and answers listings and folder operations on
// both sides. It owns the transfer engine (files/transfer/), which builds on
// acquire, logf, the task group wg and a closer collector.
//
// Locks: connMu (held by Connect, Disconnect and Shutdown from start to
// end, the SSH dial included, so they run one at a time), then mu (the
// session, the closed flag, the logger, the collectors, the connect round),
// then the transfer queue's own lock (taken by its collector, which runs
// with mu held) or a session's own mutex. mu is the Manager's alone; nothing
// that waits on the network runs with it held. Disconnect and Shutdown
// cancel the connect round before they take connMu, so they never wait out
// a Connect stuck on a server. docs/threading.md has the whole order.
//
// Tasks: one keepalive task and one watch task per session (the watch
// drops a session whose SFTP layer failed: a stalled sftp-server leaves the
// SSH keepalives answering) and the short closing task of a dropped session
// run in bg; transfer tasks are counted in wg. Shutdown waits for both.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/logger.h"
#include "common/result.h"
#include "files/records.h"
#include "files/session.h"
#include "files/task_group.h"
#include "files/transfer/records.h"
#include "platform/system_events.h"
#include "sftp/client.h"
#include "sshclient/client.h"
#include "sshclient/config.h"

namespace files::transfer {
class Queue;
}

namespace files {

// Opens a session's SSH connection; sshclient::Dial unless a test says.
using Dialer = std::function<common::Result<std::shared_ptr<sshclient::Client>>(const common::Token&,
                                                                                 const sshclient::Config&)>;

// The interval between keepalives of an open session. OpenSSH servers drop
// idle clients only after minutes; 30 s also notices a lost link soon.
inline constexpr std::chrono::milliseconds kKeepaliveInterval{30000};
// How long a keepalive may go unanswered; after a wake-up or a network
// change, the shorter limit of the check that comes at once.
inline constexpr std::chrono::milliseconds kKeepaliveLimit{10000};
inline constexpr std::chrono::milliseconds kEventCheckLimit{5000};
// How long the reuse check and the home-folder lookup of Connect may take:
// a server that stopped answering must not hold Connect (and every
// Disconnect and Shutdown behind it) for ever.
inline constexpr std::chrono::milliseconds kSessionCheckLimit{10000};
// Folder levels mkdirLocal and mkdirRemote create at most in one call.
inline constexpr int kMaxMkdirDepth = 128;

class Manager {
 public:
  static std::shared_ptr<Manager> NewManager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetLogger(std::shared_ptr<common::Logger> logger);

  // Opens (or reuses, for the same profile while it answers) the session and
  // returns its home folder.
  common::Result<std::string> Connect(const common::Token& token, const std::string& profileID,
                                      const sshclient::Config& config);
  common::Status Disconnect();
  SessionState State();
  // Closes the file manager for good; later calls do nothing.
  void Shutdown();
  // A system event (platform/system_events.h), from any thread; returns at
  // once. After a wake-up or a network change the session's keepalive
  // checks at once with a short limit, so a dead link is dropped within
  // seconds.
  void OnSystemEvent(platform::SystemEvent event);

  // Listings (listing.cpp). ListRemote also tells, when asked, the profile
  // of the session that answered.
  common::Result<Listing> ListLocal(const std::string& path);
  common::Result<Listing> ListRemote(const std::string& path, std::string* profileID = nullptr);
  // The path argument of path when it is a folder on the server (links
  // followed) and the current session is profileID's; otherwise why not
  // ("the path is not a folder", the server's explained error, or "open a
  // server connection first"). Bounded by kSessionCheckLimit.
  common::Result<std::string> CheckRemoteFolder(const std::string& profileID, const std::string& path);

  // Folder operations (folders.cpp). Errors carry the user's text.
  common::Status CreateLocalFolder(const std::string& parent, const std::string& name);
  common::Status CreateRemoteFolder(const std::string& parent, const std::string& name);
  common::Status RenameLocal(const std::string& path, const std::string& newName);
  common::Status RenameRemote(const std::string& path, const std::string& newName);
  common::Status DeleteLocal(const std::vector<std::string>& paths);
  common::Status DeleteRemote(const std::vector<std::string>& paths);

  // Transfers (files/transfer/queue.h): the request checks give the user's
  // text; Upload and Download return the batch id.
  common::Result<std::string> Upload(const std::vector<std::string>& sources, const std::string& destination);
  common::Result<std::string> Download(const std::vector<std::string>& sources, const std::string& destination);
  std::vector<transfer::Transfer> Transfers();
  common::Status Cancel(const std::string& id);
  common::Status CancelBatch(const std::string& batchID);
  void ClearFinished();
  common::Status Resolve(const std::string& id, const std::string& decision);
  // The queue behind them, made on first use.
  transfer::Queue& transferQueue();

  // --- Module internals: the transfer engine builds on these.

  // Borrows the current session.
  common::Result<Lease> acquire();

  using Closer = std::function<void()>;
  // Called with mu held whenever the session goes: cancels its work and
  // returns the closers of copies in progress, which run after mu is let go.
  using CloserCollector = std::function<std::vector<Closer>()>;
  void addCloserCollector(CloserCollector collector);

  template <class... Args>
  void logf(std::string_view fmt, const Args&... args) {
    std::shared_ptr<common::Logger> l;
    {
      std::lock_guard<std::mutex> g(mu);
      l = log;
    }
    if (l) l->Printf(fmt, args...);
  }

  // The root token: cancelled by Shutdown; every transfer's token and every
  // server call of the file manager descends from it.
  const common::Token& shutToken() const { return shut; }

  // How sessions are dialled, kept alive and bounded; set before the first
  // Connect (tests lower the SFTP stall limit).
  Dialer dial;
  std::chrono::milliseconds keepaliveInterval = kKeepaliveInterval;
  sftp::Options sftpOptions;

  // One count per transfer task; disconnect and Shutdown wait for zero.
  TaskGroup wg;

 private:
  Manager() = default;
  // With mu held: every collector's closers.
  std::vector<Closer> collectClosersLocked();
  void disconnect();
  // seen: the count of system events when the session was installed.
  void keepalive(const std::shared_ptr<Session>& s, std::uint64_t seen);
  void watch(const std::shared_ptr<Session>& s);
  // What happens to the transfers of a dropped session: cancelled, or left
  // to fail by themselves on a session whose every call already fails (so
  // they end "failed" with the reason, not "cancelled").
  enum class Work { Cancel, FailsByItself };
  void dropSession(const std::shared_ptr<Session>& s, Work work);
  // Cancels the Connects running or waiting now; later ones go on.
  void cancelConnects();

  std::mutex connMu;
  // Guards sess, closed, log, collectors and the connect round.
  std::mutex mu;
  std::shared_ptr<Session> sess;
  bool closed = false;
  std::shared_ptr<common::Logger> log;
  std::vector<CloserCollector> collectors;
  common::Token shut;
  common::Canceller stop;
  // Every Connect runs on a token of the round current when it began.
  common::Token connectRound;
  common::Canceller endConnectRound;
  TaskGroup bg;
  std::once_flag xfersOnce;
  // Has the current session's keepalive task check at once.
  common::Canceller kickKeepalive;  // mu
  // System events handed to the file manager, and their count when the
  // current session was installed.
  std::uint64_t events = 0;      // mu
  std::uint64_t eventsSeen = 0;  // mu
  std::shared_ptr<transfer::Queue> xfers;
};

// Folder creation with parents, for copies into a tree (the path is
// cleaned first); raw errors, which callers pass through explain. When made
// is given, every folder these calls created is added to it, parents first.
common::Status mkdirLocal(const std::string& folder, std::vector<std::string>* made = nullptr);
common::Status mkdirRemote(const common::Token& token, sftp::Client& client, const std::string& folder,
                           std::vector<std::string>* made = nullptr);

}  // namespace files
