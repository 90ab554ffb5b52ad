// The life of a tunnel: Start, the supervisor with its dial, hold and redial
// schedule, the keepalive and waiter of each SSH connection, the watcher, and
// Stop. The listener's accept thread and the forwarding are in forward.cpp.
#include "tunnel/tunnel.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "common/text.h"
#include "platform/net.h"
#include "platform/thread_name.h"
#include "platform/system_events.h"
#include "sshclient/client.h"
#include "tunnel/addr_in_use.h"
#include "common/cancel.h"

namespace tunnel {

namespace {

using namespace std::chrono_literals;

// " via <jump host>" for a tunnel reached through one, so that the status
// names the way the connection takes; "" for a direct one.
std::string via(const Config& cfg) { return cfg.SSH.Jump ? " via " + cfg.SSH.Jump->Label : ""; }

constexpr std::chrono::milliseconds kDefaultKeepalive = 30s;
constexpr std::chrono::milliseconds kDefaultProbeTimeout = 5s;
constexpr std::chrono::milliseconds kDefaultReconnectBase = 1s;
// Waits between redials grow by ReconnectBase per failure; past this a user
// would think the tunnel had given up, so the wait stops growing here.
constexpr std::chrono::milliseconds kMaxRedialDelay = 15s;

// How long the check of a held connection after a wake-up or a network
// change may go unanswered: a link that did not survive answers nothing.
constexpr std::chrono::milliseconds kEventCheckLimit = 5s;
// The limit of the periodic keepalive.
constexpr std::chrono::milliseconds kKeepaliveLimit = 10s;

constexpr const char* kDefaultLocalHost = "127.0.0.1";
constexpr const char* kWaitingForNetwork = "Waiting for the network. Reconnecting when it is back.";

common::Status validate(const Config& c) {
  if (c.LocalHost != kDefaultLocalHost) return common::Error("local listener must bind to 127.0.0.1");
  if (c.LocalPort < 1024 || c.LocalPort > 65535) return common::Error("local port must be between 1024 and 65535");
  if (c.RemoteHost.empty()) return common::Error("remote host is required");
  if (c.RemotePort < 1 || c.RemotePort > 65535) {
    return common::Error("remote port " + std::to_string(c.RemotePort) + " is invalid");
  }
  if (c.SSH.Host.empty()) return common::Error("SSH host is required");
  if (!c.SSH.HostKeyCheck) return common::Error("SSH host key verification is not configured");
  return common::Ok();
}

}  // namespace

common::Result<std::shared_ptr<Tunnel>> Tunnel::New(const Config& config) {
  Config c = config;
  if (c.LocalHost.empty()) c.LocalHost = kDefaultLocalHost;
  if (auto s = validate(c); !s) return std::move(s).error();
  if (c.Keepalive <= 0ms) c.Keepalive = kDefaultKeepalive;
  if (c.ProbeTimeout <= 0ms) c.ProbeTimeout = kDefaultProbeTimeout;
  if (c.ReconnectBase <= 0ms) c.ReconnectBase = kDefaultReconnectBase;
  return std::shared_ptr<Tunnel>(new Tunnel(std::move(c)));
}

Tunnel::Tunnel(Config cfg) : cfg_(std::move(cfg)), sleep_(&common::Sleep) {
  status_.ProfileID = cfg_.ID;
  status_.State = state::Disconnected;
  status_.Message = "Disconnected.";
  status_.EndpointHost = cfg_.LocalHost;
  status_.EndpointPort = cfg_.LocalPort;
}

Tunnel::~Tunnel() { (void)Stop(); }

void Tunnel::SetSleeper(Sleeper sleeper) {
  std::lock_guard<std::mutex> g(mu_);
  sleep_ = std::move(sleeper);
}

bool Tunnel::Active() const {
  std::lock_guard<std::mutex> g(mu_);
  return running_ && (status_.State == state::Connected || status_.State == state::Connecting ||
                      status_.State == state::Reconnecting);
}

tunnel::Status Tunnel::Status() const {
  std::lock_guard<std::mutex> g(mu_);
  return status_;
}

std::size_t Tunnel::ConnectionCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return conns_.size();
}

common::Status Tunnel::Start(const common::Token& token) {
  std::unique_lock<std::mutex> lk(mu_);
  if (started_) return common::Error(running_ ? "tunnel is already running" : "tunnel has already been started");
  // A Stop that came first wins: no listener is opened for a tunnel that
  // has been told to stop.
  if (stopRequested_) return common::Error("tunnel stopped");

  std::string address = common::JoinHostPort(cfg_.LocalHost, cfg_.LocalPort);
  auto ln = platform::ListenTCP(cfg_.LocalHost, static_cast<int>(cfg_.LocalPort));
  if (!ln) {
    lk.unlock();
    if (isAddrInUse(ln.error())) return MakePortInUseError(address);
    return common::Wrap(std::move(ln).error(), "listen on " + address);
  }
  ln_ = std::move(*ln);
  lnAddress_ = platform::LocalAddress(ln_.fd());
  if (lnAddress_.empty()) lnAddress_ = address;
  auto [tok, cancel] = common::WithCancel(token);
  token_ = tok;
  cancel_ = cancel;
  auto [acceptToken, stopAccept] = common::WithCancel(token_);
  stopAccept_ = stopAccept;
  running_ = true;
  started_ = true;

  tunnel::Status s;
  s.ProfileID = cfg_.ID;
  s.State = state::Connecting;
  s.Message = "Connecting" + via(cfg_) + ".";
  s.ListenerActive = true;
  s.LocalAddress = lnAddress_;
  s.EndpointHost = cfg_.LocalHost;
  s.EndpointPort = cfg_.LocalPort;
  status_ = std::move(s);

  // Started under mu_ so that a concurrent Stop, which reads started_ under
  // mu_, always finds the threads it has to join.
  acceptThread_ = std::thread([this, at = acceptToken] {
    platform::NameThisThread("tunnel-accept");
    acceptLoop(at);
  });
  watchThread_ = std::thread([this] {
    platform::NameThisThread("tunnel-watch");
    watch();
  });
  runThread_ = std::thread([this] {
    platform::NameThisThread("tunnel-run");
    run();
  });

  common::Status waited = common::Wait(token, lk, readyCv_, [&] { return ready_; });
  if (!waited) {
    lk.unlock();
    (void)Stop();
    return token.ErrOrCancelled();
  }
  if (!firstErr_) return common::Ok();
  common::Error err = *firstErr_;
  lk.unlock();
  waitWoundDown();
  return err;
}

common::Status Tunnel::Stop() {
  common::Canceller cancel;
  bool started = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopRequested_ = true;
    cancel = cancel_;
    started = started_;
  }
  cancel();
  closeListener();
  closeClient();
  if (started) waitWoundDown();
  return common::Ok();
}

// Joins the three threads (so the listener is closed and every client made
// by the supervisor has been closed), closes what is still queued, and
// waits until every accepted connection has ended.
void Tunnel::waitWoundDown() {
  {
    std::lock_guard<std::mutex> g(joinMu_);
    for (std::thread* t : {&runThread_, &watchThread_, &acceptThread_}) {
      if (t->joinable()) t->join();
    }
  }
  closeTracked();
  std::unique_lock<std::mutex> lk(mu_);
  connsEmpty_.wait(lk, [&] { return conns_.empty(); });
}

bool Tunnel::stopping() const {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopRequested_) return true;
  }
  return token_.Done();
}

common::Error Tunnel::errStopped() const {
  if (auto e = token_.Err()) return *e;
  return common::Error("tunnel stopped");
}

common::Clock::duration Tunnel::redialDelay(long long failed) const {
  if (failed <= 0) return common::Clock::duration::zero();
  auto base = cfg_.ReconnectBase;
  // Compare before multiplying so that a huge count cannot overflow.
  if (base.count() > kMaxRedialDelay.count() / failed) return kMaxRedialDelay;
  return std::min<std::chrono::milliseconds>(base * failed, kMaxRedialDelay);
}

// The supervisor.
void Tunnel::run() {
  bool connectedOnce = false;
  long long failed = 0;  // failed redials since the last good connection
  Sleeper sleep;
  {
    std::lock_guard<std::mutex> g(mu_);
    sleep = sleep_;
  }
  for (;;) {
    if (stopping()) {
      signalReady(errStopped());
      break;
    }
    if (!connectedOnce) {
      setConnecting();
    } else if (cfg_.MaxReconnects <= 0) {
      setError(common::Error("SSH connection lost"));
      break;
    } else {
      if (!waitForNetwork()) {
        signalReady(errStopped());
        break;
      }
      setReconnecting(failed + 1);
    }

    std::uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> g(mu_);
      seen = events_;
    }
    auto dialed = dial();
    if (dialed) {
      if (!install(dialed->client, dialed->reachable)) {
        // Stopped between the dial and now.
        (void)dialed->client->Close();
        signalReady(errStopped());
        break;
      }
      signalReady(std::nullopt);
      hold(dialed->client);
      clearClient();
      if (stopping()) break;
      connectedOnce = true;
      failed = 0;
      continue;  // the first redial after a loss starts at once
    }

    if (stopping()) {
      signalReady(errStopped());
      break;
    }
    if (!connectedOnce) {
      // The first connection is never retried: its failure is the answer
      // to Start, and the caller decides what to do (approve a key, ask for
      // a password...).
      setError(dialed.error());
      signalReady(dialed.error());
      break;
    }
    // A dial while the system had no network says nothing about the
    // server: it costs no attempt, and the next round waits for the network.
    if (!platform::NetworkAvailable()) continue;
    ++failed;
    if (failed >= cfg_.MaxReconnects) {
      setError(common::Wrap(dialed.error(), "SSH connection lost and reconnection stopped after " +
                                                std::to_string(failed) + " attempts"));
      break;
    }
    setReconnecting(failed);
    if (!pause(sleep, redialDelay(failed), seen)) {
      signalReady(errStopped());
      break;
    }
  }
  closeListener();
  closeClient();
  markInactive();
  cancel_();
}

bool Tunnel::pause(const Sleeper& sleep, common::Clock::duration delay, std::uint64_t seen) {
  auto [waitToken, kick] = common::WithCancel(token_);
  bool missed = false;
  {
    // An event during the failed dial, before this wait could be kicked,
    // has the next redial come at once as well.
    std::lock_guard<std::mutex> g(mu_);
    kickWait_ = kick;
    missed = events_ != seen;
  }
  if (!missed) (void)sleep(waitToken, delay);
  std::lock_guard<std::mutex> g(mu_);
  kickWait_ = {};
  return !stopRequested_ && !token_.Done();
}

bool Tunnel::waitForNetwork() {
  while (!platform::NetworkAvailable()) {
    setWaitingForNetwork();
    auto [waitToken, kick] = common::WithCancel(token_);
    {
      std::lock_guard<std::mutex> g(mu_);
      kickWait_ = kick;
    }
    // The event that brings the network back kicks the wait; it is set
    // before the event is delivered, so the first look below sees it.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    (void)common::Wait(waitToken, lk, cv, [] { return platform::NetworkAvailable(); });
    {
      std::lock_guard<std::mutex> g(mu_);
      kickWait_ = {};
    }
    if (stopping()) return false;
  }
  return !stopping();
}

void Tunnel::OnSystemEvent(platform::SystemEvent event) {
  if (event == platform::SystemEvent::Sleeping) return;
  std::lock_guard<std::mutex> g(mu_);
  ++events_;
  cause_ = platform::SystemEventText(event);
  kickKeepalive_();
  kickWait_();
}

common::Result<Tunnel::Dialed> Tunnel::dial() {
  auto client = sshclient::Dial(token_, cfg_.SSH);
  if (!client) return std::move(client).error();
  {
    // Visible to closeClient from here, so a stop cuts the probe short.
    std::lock_guard<std::mutex> g(mu_);
    if (!stopRequested_ && !token_.Done()) dialing_ = *client;
  }
  // The probe's own limit is a plain deadline; a stop ends it by closing
  // the client instead of through the tunnel token.
  auto [probeToken, cancelProbe] = common::WithTimeout({}, cfg_.ProbeTimeout);
  // Only whether the target answered matters; why it did not is for the
  // user to find out on the server.
  bool reachable = !dialing() ? false : (*client)->Probe(probeToken, cfg_.RemoteHost, cfg_.RemotePort).ok();
  cancelProbe();
  {
    std::lock_guard<std::mutex> g(mu_);
    dialing_.reset();
  }
  if (stopping()) {
    (void)(*client)->Close();
    return token_.ErrOrCancelled();
  }
  return Dialed{std::move(*client), reachable};
}

bool Tunnel::dialing() const {
  std::lock_guard<std::mutex> g(mu_);
  return dialing_ != nullptr;
}

void Tunnel::hold(const std::shared_ptr<sshclient::Client>& client) {
  auto [kaToken, stopKeepalive] = common::WithCancel(token_);
  std::thread ka;
  if (cfg_.Keepalive > std::chrono::milliseconds::zero()) {
    std::uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> g(mu_);
      seen = events_;
    }
    ka = std::thread([this, client, t = kaToken, seen] { keepalive(t, client, seen); });
  }

  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  auto ended = std::make_shared<Ended>();
  std::thread waiter([client, ended] {
    (void)client->Wait();
    std::lock_guard<std::mutex> g(ended->mu);
    ended->ended = true;
    ended->cv.notify_all();
  });

  {
    std::unique_lock<std::mutex> lk(ended->mu);
    // Either the connection ended, or the tunnel is stopping; the client is
    // closed in both cases, which ends the waiter.
    (void)common::Wait(token_, lk, ended->cv, [&] { return ended->ended; });
  }
  (void)client->Close();
  waiter.join();
  stopKeepalive();
  if (ka.joinable()) ka.join();
}

void Tunnel::keepalive(const common::Token& token, const std::shared_ptr<sshclient::Client>& client,
                       std::uint64_t seen) {
  for (;;) {
    auto [waitToken, kick] = common::WithCancel(token);
    bool missed = false;
    {
      // An event that came while no wait was kickable (before this thread
      // ran, or during a check) still has the next check come at once.
      std::lock_guard<std::mutex> g(mu_);
      kickKeepalive_ = kick;
      missed = events_ != seen;
      seen = events_;
    }
    const bool periodic = !missed && common::Sleep(waitToken, cfg_.Keepalive);
    {
      std::lock_guard<std::mutex> g(mu_);
      kickKeepalive_ = {};
    }
    if (token.Done()) return;
    // One missed answer is enough: a server that stays silent for the
    // keepalive's own time limit is as good as gone. After a wake-up or a
    // network change (a kicked wait) the check comes at once, with a
    // shorter limit.
    if (!client->KeepAlive(periodic ? kKeepaliveLimit : kEventCheckLimit)) {
      (void)client->Close();
      return;
    }
    if (!periodic) {
      // The link came through the event: a later loss is not its doing.
      std::lock_guard<std::mutex> g(mu_);
      cause_.clear();
    }
  }
}

// Runs the clean-up as soon as the tunnel token is cancelled, whatever the
// supervisor is doing at that moment (a handshake can take a while).
void Tunnel::watch() {
  std::mutex m;
  std::condition_variable cv;
  {
    std::unique_lock<std::mutex> lk(m);
    (void)common::Wait(token_, lk, cv, [] { return false; });
  }
  closeListener();
  closeClient();
  closeTracked();
}

bool Tunnel::install(const std::shared_ptr<sshclient::Client>& client, bool reachable) {
  std::lock_guard<std::mutex> g(mu_);
  if (stopRequested_ || token_.Done()) return false;
  client_ = client;
  cause_.clear();
  status_.State = state::Connected;
  status_.SSHConnected = true;
  status_.ListenerActive = true;
  status_.RemoteReachable = reachable;
  status_.LastError.clear();
  status_.ReconnectAttempt = 0;
  status_.LocalAddress = lnAddress_;
  if (reachable) {
    status_.Message = "Connected" + via(cfg_) + ".";
  } else {
    status_.Message = "SSH tunnel is listening on " + status_.LocalAddress + ", but " +
                      common::JoinHostPort(cfg_.RemoteHost, cfg_.RemotePort) + " is not reachable from the SSH server.";
  }
  return true;
}

void Tunnel::clearClient() {
  std::shared_ptr<sshclient::Client> taken;
  {
    std::lock_guard<std::mutex> g(mu_);
    taken = std::move(client_);
    client_.reset();
    if (status_.State == state::Connected) {
      status_.SSHConnected = false;
      status_.RemoteReachable = false;
    }
  }
  if (taken) (void)taken->Close();
}

void Tunnel::closeClient() {
  std::shared_ptr<sshclient::Client> taken, probing;
  {
    std::lock_guard<std::mutex> g(mu_);
    taken = std::move(client_);
    client_.reset();
    probing = std::move(dialing_);
    dialing_.reset();
  }
  if (taken) (void)taken->Close();
  if (probing) (void)probing->Close();
}

void Tunnel::setConnecting() {
  std::lock_guard<std::mutex> g(mu_);
  status_.State = state::Connecting;
  status_.Message = "Connecting" + via(cfg_) + ".";
  status_.SSHConnected = false;
  status_.RemoteReachable = false;
  running_ = true;
}

void Tunnel::setReconnecting(long long attempt) {
  std::lock_guard<std::mutex> g(mu_);
  status_.State = state::Reconnecting;
  status_.ReconnectAttempt = attempt;
  status_.SSHConnected = false;
  status_.ListenerActive = true;
  status_.RemoteReachable = false;
  // The event that had the tunnel check or redial, when one did.
  const std::string cause = cause_.empty() ? "" : " (" + cause_ + ")";
  status_.Message = "SSH connection lost" + cause + ". Reconnecting" + via(cfg_) + " (attempt " +
                    std::to_string(attempt) + " of " + std::to_string(cfg_.MaxReconnects) + ").";
  running_ = true;
}

void Tunnel::setWaitingForNetwork() {
  std::lock_guard<std::mutex> g(mu_);
  status_.State = state::Reconnecting;
  status_.SSHConnected = false;
  status_.ListenerActive = true;
  status_.RemoteReachable = false;
  status_.Message = kWaitingForNetwork;
  running_ = true;
}

void Tunnel::setError(const std::optional<common::Error>& err) {
  std::lock_guard<std::mutex> g(mu_);
  status_.State = state::Error;
  status_.Message = err ? err->Message() : "SSH connection failed";
  // The status is shown to the user as it is, every second; a failure that
  // quotes what the user typed (a key path holding the passphrase, a
  // server echoing the password) must not show the secret there.
  const std::string secrets[] = {cfg_.SSH.Password, cfg_.SSH.Passphrase};
  status_.Message = common::Redact(status_.Message, secrets);
  status_.LastError = status_.Message;
  status_.SSHConnected = false;
  status_.RemoteReachable = false;
}

void Tunnel::markInactive() {
  std::lock_guard<std::mutex> g(mu_);
  running_ = false;
  status_.SSHConnected = false;
  status_.ListenerActive = false;
  status_.RemoteReachable = false;
  status_.LocalAddress.clear();
  if (stopRequested_ || token_.Done()) {
    status_.State = state::Disconnected;
    status_.Message = "Disconnected.";
    status_.LastError.clear();
    status_.ReconnectAttempt = 0;
  }
}

void Tunnel::signalReady(std::optional<common::Error> err) {
  std::lock_guard<std::mutex> g(mu_);
  if (ready_) return;
  ready_ = true;
  firstErr_ = std::move(err);
  readyCv_.notify_all();
}

}  // namespace tunnel
