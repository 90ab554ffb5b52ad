// Tunnel is one local port forward: a listener on 127.0.0.1 whose accepted
// connections travel through one SSH connection at a time to a host and port
// as the SSH server sees them. A supervisor makes the first connection, checks
// that the target answers, holds the connection with keepalives and redials
// after a loss; the status it writes is what the UI polls. A Tunnel runs once.
//
// Owner: the Tunnel owns its listener, its installed sshclient::Client and
// three threads that Stop joins: the accept thread (which owns the opener
// threads that hand accepted sockets to the client), the watcher and the
// supervisor. Per SSH connection the supervisor owns a keepalive thread and a
// waiter thread and joins both before it moves on. A forwarded socket belongs
// to the client's I/O loop once handed over; closing that client closes it,
// and the loop reports the end through a callback that untracks it.
//
// Lock order: the Manager's mutex, then mu_. Nothing waits on the network
// under mu_, and a client is never closed under it: closing joins the
// client's I/O thread, which takes mu_ to untrack connections.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/cancel.h"
#include "common/once.h"
#include "common/result.h"
#include "platform/fd.h"
#include "platform/system_events.h"
#include "tunnel/config.h"

namespace sshclient {
class Client;
}

namespace tunnel {

// Waits for a duration unless the token ends the wait first; true when the
// whole time passed.
using Sleeper = std::function<bool(const common::Token&, common::Clock::duration)>;

class Tunnel {
 public:
  // Validates the config, applies the defaults, and returns a tunnel that
  // has not started.
  static common::Result<std::shared_ptr<Tunnel>> New(const Config& config);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Opens the listener and returns once the first SSH connection is
  // installed, or with the error that ended the first attempt (after the
  // tunnel has wound down and freed its port). The token bounds the whole
  // life of the tunnel; cancelling it while Start waits stops the tunnel.
  common::Status Start(const common::Token& token);
  // Winds everything down and waits for it: threads, SSH connection,
  // accepted connections. Always succeeds; any number of calls, from any
  // thread but the tunnel's own.
  common::Status Stop();

  bool Active() const;
  tunnel::Status Status() const;
  long long LocalPort() const { return cfg_.LocalPort; }
  // The config with the defaults applied.
  const Config& config() const { return cfg_; }
  // Accepted local connections not yet ended.
  std::size_t ConnectionCount() const;

  // Replaces the wait between redials, so a test can observe the schedule
  // without living through it. Only before Start.
  void SetSleeper(Sleeper sleeper);

  // A system event (platform/system_events.h), from any thread; returns at
  // once. After a wake-up or a network change a held connection is checked
  // at once with a short limit, and a wait between redials (or for the
  // network) ends, so a dead link is redialled within seconds. The event is
  // named in the status of the redial it causes.
  void OnSystemEvent(platform::SystemEvent event);

 private:
  struct Dialed {
    std::shared_ptr<sshclient::Client> client;
    bool reachable = false;
  };
  // An accepted socket waiting for an opener thread.
  struct Pending {
    std::uint64_t id = 0;
    platform::UniqueFd sock;
  };

  explicit Tunnel(Config cfg);

  // Lifecycle (tunnel.cpp).
  void run();
  common::Result<Dialed> dial();
  bool dialing() const;
  void hold(const std::shared_ptr<sshclient::Client>& client);
  // seen: the count of system events when the connection was installed.
  void keepalive(const common::Token& token, const std::shared_ptr<sshclient::Client>& client, std::uint64_t seen);
  void watch();
  bool install(const std::shared_ptr<sshclient::Client>& client, bool reachable);
  void clearClient();
  void closeClient();
  void setConnecting();
  void setReconnecting(long long attempt);
  void setWaitingForNetwork();
  // The wait between redials, ended early by a system event; false when the
  // tunnel is stopping.
  // seen: the count of system events when the failed dial began.
  bool pause(const Sleeper& sleep, common::Clock::duration delay, std::uint64_t seen);
  // While the system reports no network, waits for it (the status says so)
  // instead of dialling; false when the tunnel is stopping.
  bool waitForNetwork();
  void setError(const std::optional<common::Error>& err);
  void markInactive();
  void signalReady(std::optional<common::Error> err);
  bool stopping() const;
  common::Error errStopped() const;
  common::Clock::duration redialDelay(long long failed) const;
  void waitWoundDown();

  // Data path (forward.cpp).
  void acceptLoop(const common::Token& acceptToken);
  void openerLoop();
  void serve(Pending conn);
  std::shared_ptr<sshclient::Client> current() const;
  void untrack(std::uint64_t id);
  void closeTracked();
  void closeListener();

  const Config cfg_;
  Sleeper sleep_;

  mutable std::mutex mu_;
  tunnel::Status status_;                       // mu_
  std::shared_ptr<sshclient::Client> client_;  // mu_
  std::shared_ptr<sshclient::Client> dialing_;  // mu_; being probed, not yet installed
  // Ends the supervisor's wait between redials or for the network.
  common::Canceller kickWait_;  // mu_
  // Has the keepalive thread check at once.
  common::Canceller kickKeepalive_;  // mu_
  // System events handed to the tunnel so far.
  std::uint64_t events_ = 0;  // mu_
  // The system event that had the tunnel check or redial, for the status;
  // cleared once a connection is installed.
  std::string cause_;  // mu_
  bool running_ = false;                        // mu_
  bool started_ = false;                        // mu_
  bool stopRequested_ = false;                  // mu_
  // Connections accepted and not yet ended, by id; the wait in Stop for
  // this set to empty is the count of serving tasks.
  std::unordered_set<std::uint64_t> conns_;  // mu_
  std::condition_variable connsEmpty_;
  std::deque<Pending> pending_;  // mu_; accepted, not yet given to a client
  std::uint64_t nextConnId_ = 0;  // mu_
  std::size_t idleOpeners_ = 0;   // mu_
  bool acceptDone_ = false;       // mu_; the opener threads finish the queue and end
  std::condition_variable openerWake_;
  // The first outcome: none for connected.
  bool ready_ = false;                     // mu_
  std::optional<common::Error> firstErr_;  // mu_
  std::condition_variable readyCv_;

  // Set by Start under mu_ before any thread that reads them exists.
  platform::UniqueFd ln_;  // closed by the accept thread as it ends
  std::string lnAddress_;
  common::Token token_;
  common::Canceller cancel_;
  common::Canceller stopAccept_;  // mu_
  common::OnceCloser closeLn_;

  std::mutex joinMu_;  // serialises joining the threads below
  std::thread acceptThread_, watchThread_, runThread_;
  std::vector<std::thread> openers_;  // the accept thread's
};

}  // namespace tunnel
