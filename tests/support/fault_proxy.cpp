#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <string>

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
    ssize_t n = recv(from, tmp, std::min(room, sizeof tmp), MSG_DONTWAIT);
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
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }

  // Writes what is pending to `to`, passing on the FIN once all is out.
  bool drain(int to) {
    while (pending() > 0) {
      ssize_t n = send(to, buf.data() + off, pending(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      off += static_cast<size_t>(n);
    }
    buf.clear();
    off = 0;
    if (eof && !shut) {
      shutdown(to, SHUT_WR);
      shut = true;
    }
    return true;
  }
};

void resetAndClose(Fd& fd) {
  if (!fd.valid()) return;
  // A zero linger makes close() send RST instead of FIN.
  linger l{1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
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
      int c = accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted_;
      Link link;
      link.client.reset(c);
      link.server.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(targetPort_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int rc = connect(link.server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      if (rc == 0) {
        link.connecting = false;
      } else if (errno != EINPROGRESS) {
        continue;  // target refused: the client sees its connection close
      }
      links.push_back(std::move(link));
    }
  };

  while (!stopping) {
    std::vector<pollfd> fds;
    fds.push_back({wake_.fd(), POLLIN, 0});
    fds.push_back({frozen ? -1 : listener_.get(), POLLIN, 0});
    if (!frozen) {
      for (auto& l : links) {
        short c = 0, s = 0;
        if (l.up.wantsRead()) c |= POLLIN;
        if (l.down.pending() > 0) c |= POLLOUT;
        if (l.connecting) {
          s = POLLOUT;
        } else {
          if (l.down.wantsRead()) s |= POLLIN;
          if (l.up.pending() > 0) s |= POLLOUT;
        }
        // An fd with nothing to wait for is left out: poll would otherwise
        // keep reporting its hang-up and spin.
        fds.push_back({c != 0 ? l.client.get() : -1, c, 0});
        fds.push_back({s != 0 ? l.server.get() : -1, s, 0});
      }
    }
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      ADD_FAILURE() << "fault proxy: poll: " << std::strerror(errno);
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
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(l.server.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          it = closeLink(it, false);
          continue;
        }
        l.connecting = false;
        sr = 0;  // the next round asks for what the connected socket needs
      }
      if (cr & (POLLIN | POLLHUP | POLLERR)) ok = ok && l.up.fill(l.client.get());
      if (!l.connecting) {
        if (sr & (POLLIN | POLLHUP | POLLERR)) ok = ok && l.down.fill(l.server.get());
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
