#include "files/manager.h"

#include "common/text.h"
#include "files/paths.h"
#include "files/transfer/queue.h"
#include "sftp/status.h"

namespace files {

std::shared_ptr<Manager> Manager::NewManager() {
  std::shared_ptr<Manager> m(new Manager());
  std::tie(m->shut, m->stop) = common::WithCancel(common::Token());
  std::tie(m->connectRound, m->endConnectRound) = common::WithCancel(m->shut);
  m->dial = [](const common::Token& token, const sshclient::Config& config) { return sshclient::Dial(token, config); };
  return m;
}

Manager::~Manager() { Shutdown(); }

void Manager::SetLogger(std::shared_ptr<common::Logger> logger) {
  std::lock_guard<std::mutex> g(mu);
  log = std::move(logger);
}

common::Result<std::string> Manager::Connect(const common::Token& callerToken, const std::string& profileID,
                                             const sshclient::Config& config) {
  if (common::TrimSpace(profileID).empty()) return common::Error("a connection profile is required");
  // The caller's token, also cut short by a Disconnect or Shutdown that
  // comes while this Connect waits for its turn or for the server.
  common::Token round;
  {
    std::lock_guard<std::mutex> g(mu);
    round = connectRound;
  }
  auto [token, cancelThis] = common::WithCancel(callerToken);
  common::Subscription roundEnds = round.OnCancel([cancel = cancelThis] { cancel(); });
  struct cancelOnExit {
    common::Canceller c;
    ~cancelOnExit() { c(); }
  } done{cancelThis};
  std::lock_guard<std::mutex> connLock(connMu);
  if (auto e = token.Err()) return *e;

  std::shared_ptr<Session> current;
  {
    std::lock_guard<std::mutex> g(mu);
    if (closed) return common::Error("the file manager is closed");
    current = sess;
  }
  if (current && current->profileID == profileID) {
    // The same profile: reuse the session while the server still answers.
    current->addRef();
    auto [limited, cancelCheck] = common::WithTimeout(token, kSessionCheckLimit);
    auto check = current->sftp->RealPath(limited, ".");
    cancelCheck();
    current->release();
    if (check) return current->home;
  }

  disconnect();

  const Dialer& dialer = dial ? dial : Dialer(sshclient::Dial);
  auto ssh = dialer(token, config);
  if (!ssh) return std::move(ssh).error();
  std::shared_ptr<sshclient::Client> client = std::move(*ssh);
  if (!client) return common::Error("SSH connection is closed");

  auto opened = sftp::Client::Open(token, *client, sftpOptions);
  if (!opened) {
    (void)client->Close();
    // Cut short by the caller, a Disconnect or the program ending: say so,
    // not that the server lacks SFTP.
    if (token.Done()) return token.ErrOrCancelled();
    if (opened.error().Is<sftp::StalledError>()) {
      logf("sftp subsystem stopped answering");
      return common::Error(sftp::kStalledText);
    }
    logf("sftp subsystem failed");
    return common::Error("SFTP is not available on this server.");
  }
  std::shared_ptr<sftp::Client> sftpClient = std::move(*opened);

  std::string home = "/";
  {
    auto [limited, cancelHome] = common::WithTimeout(token, kSessionCheckLimit);
    auto real = sftpClient->RealPath(limited, ".");
    cancelHome();
    if (real) {
      if (auto n = normalizeRemote(*real)) home = std::move(*n);
    } else if (token.Done() || real.error().Is<sftp::StalledError>()) {
      (void)sftpClient->Close();
      (void)client->Close();
      if (token.Done()) return token.ErrOrCancelled();
      return common::Error(sftp::kStalledText);
    }
  }

  auto s = std::make_shared<Session>(profileID, client, sftpClient, home, shut);
  // Every transfer of an earlier session has ended (disconnect waited for
  // them), so what is still recorded for the profile was left behind.
  std::vector<std::string> left = transferQueue().temps.Take(profileID);
  {
    std::unique_lock<std::mutex> g(mu);
    if (closed) {
      g.unlock();
      s->close();
      return common::Error("the file manager is closed");
    }
    sess = s;
    eventsSeen = events;
  }
  bg.Spawn([this, s, seen = eventsSeen] { keepalive(s, seen); });
  bg.Spawn([this, s] { watch(s); });
  if (!left.empty())
    bg.Spawn([this, s, left = std::move(left)] { transfer::removeLeftovers(transferQueue(), s, left); });
  logf("sftp connected profile %s", profileID);
  return home;
}

common::Status Manager::Disconnect() {
  cancelConnects();
  std::lock_guard<std::mutex> connLock(connMu);
  disconnect();
  return common::Ok();
}

void Manager::cancelConnects() {
  common::Canceller end;
  {
    std::lock_guard<std::mutex> g(mu);
    end = endConnectRound;
    std::tie(connectRound, endConnectRound) = common::WithCancel(shut);
  }
  // Outside mu: the cancelled waits run their callbacks on this thread.
  end();
}

void Manager::disconnect() {
  std::vector<Closer> closers;
  std::shared_ptr<Session> old;
  {
    std::lock_guard<std::mutex> g(mu);
    closers = collectClosersLocked();
    old = std::move(sess);
    sess.reset();
  }
  for (const Closer& c : closers) c();
  if (old) {
    old->close();
    logf("sftp disconnected profile %s", old->profileID);
  }
  wg.Wait();
  if (old) old->waitIdle();
}

SessionState Manager::State() {
  std::lock_guard<std::mutex> g(mu);
  if (!sess) return {};
  return {true, sess->profileID, sess->home};
}

void Manager::Shutdown() {
  cancelConnects();
  std::lock_guard<std::mutex> connLock(connMu);
  std::vector<Closer> closers;
  std::shared_ptr<Session> old;
  {
    std::lock_guard<std::mutex> g(mu);
    if (closed) return;
    closed = true;
    stop();
    closers = collectClosersLocked();
    old = std::move(sess);
    sess.reset();
  }
  for (const Closer& c : closers) c();
  if (old) old->close();
  wg.Wait();
  if (old) old->waitIdle();
  // The keepalive tasks end with the root token, the closing tasks by
  // themselves.
  bg.Wait();
  logf("sftp shutdown");
}

common::Result<Lease> Manager::acquire() {
  std::lock_guard<std::mutex> g(mu);
  if (closed) return common::Error("the file manager is closed");
  if (!sess) return common::Error("open a server connection first");
  sess->addRef();
  return Lease(sess);
}

void Manager::addCloserCollector(CloserCollector collector) {
  std::lock_guard<std::mutex> g(mu);
  collectors.push_back(std::move(collector));
}

std::vector<Manager::Closer> Manager::collectClosersLocked() {
  std::vector<Closer> out;
  for (const CloserCollector& c : collectors) {
    std::vector<Closer> some = c();
    for (Closer& one : some) out.push_back(std::move(one));
  }
  return out;
}

void Manager::keepalive(const std::shared_ptr<Session>& s, std::uint64_t seen) {
  for (;;) {
    auto [wait, kick] = common::WithCancel(s->alive());
    bool missed = false;
    {
      // An event that came while no wait was kickable (before this task
      // ran, or during a check) still has the next check come at once.
      std::lock_guard<std::mutex> g(mu);
      kickKeepalive = kick;
      missed = events != seen;
      seen = events;
    }
    const bool periodic = !missed && common::Sleep(wait, keepaliveInterval);
    {
      std::lock_guard<std::mutex> g(mu);
      if (sess != s) return;
    }
    if (s->alive().Done()) return;
    // After a wake-up or a network change (a kicked wait) the check comes at
    // once with a shorter limit: a link that did not survive answers nothing.
    if (auto k = s->ssh->KeepAlive(periodic ? kKeepaliveLimit : kEventCheckLimit); !k) {
      dropSession(s, Work::Cancel);
      return;
    }
  }
}

void Manager::OnSystemEvent(platform::SystemEvent event) {
  if (event == platform::SystemEvent::Sleeping) return;
  std::lock_guard<std::mutex> g(mu);
  ++events;
  kickKeepalive();
}

void Manager::watch(const std::shared_ptr<Session>& s) {
  // Nothing when the session was closed here first (alive ends with it);
  // a session closed by Disconnect is no longer current, so dropSession
  // leaves it alone.
  if (!s->sftp->WaitFailed(s->alive())) return;
  dropSession(s, Work::FailsByItself);
}

void Manager::dropSession(const std::shared_ptr<Session>& s, Work work) {
  std::vector<Closer> closers;
  {
    std::lock_guard<std::mutex> g(mu);
    if (sess != s) return;
    if (work == Work::Cancel) closers = collectClosersLocked();
    sess.reset();
  }
  for (const Closer& c : closers) c();
  // Closing waits for the session's users; the keepalive task must not.
  bg.Spawn([s] {
    s->close();
    s->waitIdle();
  });
  logf("sftp connection interrupted profile %s", s->profileID);
}

// The transfer operations.

transfer::Queue& Manager::transferQueue() {
  std::call_once(xfersOnce, [this] { xfers = std::make_shared<transfer::Queue>(*this); });
  return *xfers;
}

common::Result<std::string> Manager::Upload(const std::vector<std::string>& sources, const std::string& destination) {
  return transferQueue().Upload(sources, destination);
}

common::Result<std::string> Manager::Download(const std::vector<std::string>& sources, const std::string& destination) {
  return transferQueue().Download(sources, destination);
}

std::vector<transfer::Transfer> Manager::Transfers() { return transferQueue().Transfers(); }

common::Status Manager::Cancel(const std::string& id) { return transferQueue().Cancel(id); }

common::Status Manager::CancelBatch(const std::string& batchID) { return transferQueue().CancelBatch(batchID); }

void Manager::ClearFinished() { transferQueue().ClearFinished(); }

common::Status Manager::Resolve(const std::string& id, const std::string& decision) {
  return transferQueue().Resolve(id, decision);
}

}  // namespace files
