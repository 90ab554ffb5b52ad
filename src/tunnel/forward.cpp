// The data path of a tunnel: the accept thread on the local listener, the
// opener threads that hand each accepted socket to the installed SSH client,
// and the tracking that lets Stop wait until every connection has ended.
//
// A forwarded connection costs no thread of its own: the SSH client's I/O
// loop copies both ways (with the channel window and the socket buffers as
// backpressure, and half-closes passed on in each direction) and tells us
// when it is over. Threads are spent only on opening channels, which waits a
// round trip to the server; a few openers let a burst of new connections
// open their channels side by side instead of one after another.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <system_error>

#include "platform/net.h"
#include "sshclient/client.h"
#include "tunnel/addr_in_use.h"
#include "tunnel/tunnel.h"

namespace tunnel {

namespace {

// Enough channel opens in flight to keep a loopback or LAN server busy; an
// idle tunnel has none of these threads until connections arrive.
constexpr std::size_t kMaxOpeners = 8;

// After a failed accept (out of descriptors or memory, mostly) the pending
// connection stays queued and the listener stays readable, so retrying at
// once would spin. The pause starts short, since descriptors often come back
// as soon as a few connections end, and doubles up to a second.
constexpr std::chrono::milliseconds kAcceptBackoffMin{100};
constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

}  // namespace

bool isAddrInUse(const common::Error& err) {
  if (const auto* e = err.Find<common::ErrnoError>()) {
    if (e->code == static_cast<int>(std::errc::address_in_use)) return true;
  }
  std::string lower = err.Message();
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("address already in use") != std::string::npos ||
         err.Message().find("Only one usage of each socket address") != std::string::npos;
}

std::shared_ptr<sshclient::Client> Tunnel::current() const {
  std::lock_guard<std::mutex> g(mu_);
  return client_;
}

void Tunnel::acceptLoop(const common::Token& acceptToken) {
  std::chrono::milliseconds backoff = kAcceptBackoffMin;
  for (;;) {
    // Only closing the listener (cancelling acceptToken) ends the loop. A
    // failed accept keeps the listener: giving the port up while the tunnel
    // runs would let another program bind it and receive our clients.
    auto conn = platform::Accept(acceptToken, ln_.fd());
    if (!conn) {
      if (acceptToken.Done()) break;
      if (!common::Sleep(acceptToken, backoff)) break;
      backoff = std::min(backoff * 2, kAcceptBackoffMax);
      continue;
    }
    backoff = kAcceptBackoffMin;
    // Lets a connection whose local peer vanished without a word be noticed
    // eventually.
    (void)platform::SetKeepAlive(conn->fd());
    std::lock_guard<std::mutex> g(mu_);
    std::uint64_t id = ++nextConnId_;
    conns_.insert(id);
    pending_.push_back(Pending{id, std::move(*conn)});
    if (pending_.size() > idleOpeners_ && openers_.size() < kMaxOpeners) {
      openers_.emplace_back([this] { openerLoop(); });
    }
    openerWake_.notify_one();
  }
  // The port is free from here on; later connection attempts are refused.
  (void)ln_.Close();
  {
    std::lock_guard<std::mutex> g(mu_);
    acceptDone_ = true;
  }
  openerWake_.notify_all();
  for (auto& t : openers_) t.join();
}

void Tunnel::openerLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    ++idleOpeners_;
    // acceptDone_ follows the listener's close, which every stop causes.
    openerWake_.wait(lk, [&] { return !pending_.empty() || acceptDone_; });
    --idleOpeners_;
    if (pending_.empty()) return;
    Pending conn = std::move(pending_.front());
    pending_.pop_front();
    lk.unlock();
    serve(std::move(conn));
    lk.lock();
  }
}

void Tunnel::serve(Pending conn) {
  std::uint64_t id = conn.id;
  std::shared_ptr<sshclient::Client> client = stopping() ? nullptr : current();
  if (!client) {
    // Connecting, reconnecting or stopping: the local client sees its
    // connection end without data and can try again later.
    (void)conn.sock.Close();
    untrack(id);
    return;
  }
  // On success the socket is the client's loop's, and the callback (run on
  // that loop's thread once the socket is closed) ends the connection here.
  // On failure the socket is closed (at the latest when the loop ends) and
  // the callback never runs. Why the channel failed is not reported: the
  // status reflects only the probe made after each connect.
  //
  // The open is bounded by the client rather than the tunnel token: every
  // stop closes the client, which answers opens still under way at once.
  common::Status s =
      client->Forward({}, cfg_.RemoteHost, cfg_.RemotePort, std::move(conn.sock), [this, id] { untrack(id); });
  if (!s) untrack(id);
}

void Tunnel::untrack(std::uint64_t id) {
  // Notified under the lock: once Stop sees the set empty it may destroy the
  // tunnel, and this thread must be done with it by then.
  std::lock_guard<std::mutex> g(mu_);
  conns_.erase(id);
  if (conns_.empty()) connsEmpty_.notify_all();
}

// Closes the connections still in the tunnel's hands. Those already handed
// to an SSH client were closed with that client, which every path of the
// wind-down closes before this runs.
void Tunnel::closeTracked() {
  std::deque<Pending> taken;
  {
    std::lock_guard<std::mutex> g(mu_);
    taken.swap(pending_);
  }
  for (auto& conn : taken) {
    (void)conn.sock.Close();
    untrack(conn.id);
  }
}

void Tunnel::closeListener() {
  (void)closeLn_.Run([&]() -> common::Status {
    common::Canceller stopAccept;
    {
      std::lock_guard<std::mutex> g(mu_);
      stopAccept = stopAccept_;
    }
    // The accept thread closes the socket itself as it leaves: closing a
    // descriptor another thread is polling would let its number be reused
    // under that poll.
    stopAccept();
    return common::Ok();
  });
}

}  // namespace tunnel
