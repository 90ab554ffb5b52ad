#include "support/fault_proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <string>

#include "support/sockets.h"

namespace support {
namespace {

// Bytes held per direction of a connection. While a buffer is full the
// relay stops reading that side, so a slow reader slows the writer down
// through TCP instead of growing memory.
constexpr size_t kBufferCap = 64 * 1024;

// One direction of a relayed connection.
struct Flow {
  std::string buf;
  size_t off = 0;  // bytes of buf already written
  bool eof = false;   // the source sent FIN
  bool shut = false;  // the FIN was passed on to the destination

  size_t pending() const { return buf.size() - off; }
  bool wantsRead() const { return !eof && pending() < kBufferCap; }
  bool done() const { return shut; }

  // Reads once from `from`; false when the connection must be dropped.
  bool fill(int from) {
    // Also called on a hang-up, which poll reports whatever was asked: a
    // full buffer must not read, as a zero-length recv() looks like EOF.
    if (!wantsRead()) return true;
    char tmp[16384];
    size_t room = kBufferCap - pending();
    long n = sock::RecvNow(from, tmp, std::min(room, sizeof tmp));
    if (n > 0) {
      if (off == buf.size()) {
        buf.clear();
        off = 0;
      }
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) {
      eof = true;
      return true;
    }
    return n == sock::kAgain;
  }

  // Writes what is pending to `to`, passing on the FIN once all is out.
  bool drain(int to) {
    while (pending() > 0) {
      long n = sock::SendNow(to, buf.data() + off, pending());
      if (n < 0) return n == sock::kAgain;
      off += static_cast<size_t>(n);
    }
    buf.clear();
    off = 0;
    if (eof && !shut) {
      sock::ShutdownWrite(to);
      shut = true;
    }
    return true;
  }
};

void resetAndClose(Fd& fd) {
  if (!fd.valid()) return;
  sock::ResetOnClose(fd.get());
  fd.reset();
}

}  // namespace

struct FaultProxy::Link {
  Fd client;
  Fd server;
  bool connecting = true;
  Flow up;    // client to server
  Flow down;  // server to client
};

std::unique_ptr<FaultProxy> FaultProxy::Start(int targetPort) {
  std::unique_ptr<FaultProxy> p(new FaultProxy());
  p->targetPort_ = targetPort;
  p->listener_ = ListenLoopback(0);
  if (!p->listener_.valid()) {
    ADD_FAILURE() << "fault proxy: cannot listen on loopback";
    return nullptr;
  }
  p->port_ = LocalPort(p->listener_.get());
  p->thread_ = std::thread([raw = p.get()] { raw->run(); });
  return p;
}

FaultProxy::~FaultProxy() {
  if (thread_.joinable()) {
    post(Op::Stop);
    thread_.join();
  }
}

void FaultProxy::Pass() { post(Op::Pass); }
void FaultProxy::Freeze() { post(Op::Freeze); }
void FaultProxy::CutAll(CutStyle style) { post(style == CutStyle::Reset ? Op::CutReset : Op::CutClose); }

bool FaultProxy::WaitForConnections(size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (ConnectionCount() != n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void FaultProxy::post(Op op) {
  std::unique_lock<std::mutex> lock(mu_);
  if (finished_) return;
  pending_.push_back(op);
  uint64_t mine = ++posted_;
  wake_.Notify();
  applied_.wait(lock, [&] { return done_ >= mine; });
}

void FaultProxy::run() {
  std::list<Link> links;
  bool frozen = false;
  bool stopping = false;

  auto closeLink = [&](std::list<Link>::iterator it, bool reset) {
    if (reset) {
      resetAndClose(it->client);
      resetAndClose(it->server);
    }
    return links.erase(it);
  };

  auto accept = [&] {
    for (;;) {
      int c = sock::AcceptNonblocking(listener_.get());
      if (c < 0) return;
      ++accepted_;
      Link link;
      link.client.reset(c);
      bool pending = false;
      link.server = sock::ConnectNonblocking(targetPort_, &pending);
      // Target refused: the client sees its connection close.
      if (!link.server.valid()) continue;
      link.connecting = pending;
      links.push_back(std::move(link));
    }
  };

  while (!stopping) {
    std::vector<sock::PollItem> fds;
    fds.push_back({wake_.fd(), sock::kIn});
    fds.push_back({frozen ? -1 : listener_.get(), sock::kIn});
    if (!frozen) {
      for (auto& l : links) {
        short c = 0, s = 0;
        if (l.up.wantsRead()) c |= sock::kIn;
        if (l.down.pending() > 0) c |= sock::kOut;
        if (l.connecting) {
          s = sock::kOut;
        } else {
          if (l.down.wantsRead()) s |= sock::kIn;
          if (l.up.pending() > 0) s |= sock::kOut;
        }
        // An fd with nothing to wait for is left out: poll would otherwise
        // keep reporting its hang-up and spin.
        fds.push_back({c != 0 ? l.client.get() : -1, c});
        fds.push_back({s != 0 ? l.server.get() : -1, s});
      }
    }
    if (!sock::Poll(fds, -1)) {
      ADD_FAILURE() << "fault proxy: poll: " << sock::LastError();
      break;
    }

    if (fds[0].revents != 0) {
      wake_.Drain();
      std::vector<Op> ops;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ops.swap(pending_);
      }
      for (Op op : ops) {
        switch (op) {
          case Op::Pass:
            frozen = false;
            break;
          case Op::Freeze:
            frozen = true;
            break;
          case Op::CutReset:
          case Op::CutClose:
            while (!links.empty()) closeLink(links.begin(), op == Op::CutReset);
            break;
          case Op::Stop:
            stopping = true;
            break;
        }
      }
      live_ = links.size();
      std::lock_guard<std::mutex> lock(mu_);
      done_ = posted_ - pending_.size();
      applied_.notify_all();
      // The commands may have changed which fds to watch.
      continue;
    }
    if (frozen) continue;
    if (fds[1].revents != 0) accept();

    size_t i = 2;
    for (auto it = links.begin(); it != links.end() && i + 1 < fds.size();) {
      Link& l = *it;
      short cr = fds[i].revents, sr = fds[i + 1].revents;
      i += 2;
      bool ok = true;
      if (l.connecting && sr != 0) {
        if (sock::PendingError(l.server.get()) != 0) {
          it = closeLink(it, false);
          continue;
        }
        l.connecting = false;
        sr = 0;  // the next round asks for what the connected socket needs
      }
      if (cr & (sock::kIn | sock::kHup | sock::kErr)) ok = ok && l.up.fill(l.client.get());
      if (!l.connecting) {
        if (sr & (sock::kIn | sock::kHup | sock::kErr)) ok = ok && l.down.fill(l.server.get());
        ok = ok && l.up.drain(l.server.get());
      }
      ok = ok && l.down.drain(l.client.get());
      if (!ok) {
        // One side failed (reset, broken pipe): fail the other the same way.
        it = closeLink(it, true);
        continue;
      }
      if (l.up.done() && l.down.done()) {
        it = closeLink(it, false);
        continue;
      }
      ++it;
    }
    live_ = links.size();
  }
  live_ = 0;
  // links close with the list; wake any poster still waiting on Stop.
  std::lock_guard<std::mutex> lock(mu_);
  done_ = posted_;
  finished_ = true;
  applied_.notify_all();
}

}  // namespace support
