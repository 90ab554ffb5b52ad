#include "support/services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <vector>

#include "support/sockets.h"

namespace support {
namespace {

// Bytes an echo connection holds before it stops reading, so a client that
// sends without reading is slowed by TCP rather than by our memory.
constexpr size_t kEchoCap = 64 * 1024;
// A request head larger than this is not one our tests send.
constexpr size_t kMaxRequest = 64 * 1024;

template <typename Conn>
void acceptAll(int listener, std::list<Conn>& conns, std::atomic<size_t>* accepted) {
  for (;;) {
    int c = sock::AcceptNonblocking(listener);
    if (c < 0) return;
    if (accepted != nullptr) ++*accepted;
    conns.emplace_back();
    conns.back().fd.reset(c);
  }
}

}  // namespace

std::unique_ptr<EchoServer> EchoServer::Start() {
  std::unique_ptr<EchoServer> s(new EchoServer());
  s->listener_ = ListenLoopback(0);
  if (!s->listener_.valid()) {
    ADD_FAILURE() << "echo server: cannot listen on loopback";
    return nullptr;
  }
  s->port_ = LocalPort(s->listener_.get());
  s->thread_ = std::thread([raw = s.get()] { raw->run(); });
  return s;
}

EchoServer::~EchoServer() {
  stop_ = true;
  wake_.Notify();
  if (thread_.joinable()) thread_.join();
}

void EchoServer::run() {
  struct Conn {
    Fd fd;
    std::string buf;
    size_t off = 0;
    bool eof = false;
    size_t pending() const { return buf.size() - off; }
  };
  std::list<Conn> conns;
  while (!stop_) {
    std::vector<sock::PollItem> fds{{wake_.fd(), sock::kIn}, {listener_.get(), sock::kIn}};
    for (auto& c : conns) {
      short ev = 0;
      if (!c.eof && c.pending() < kEchoCap) ev |= sock::kIn;
      if (c.pending() > 0) ev |= sock::kOut;
      fds.push_back({c.fd.get(), ev});
    }
    if (!sock::Poll(fds, -1)) {
      ADD_FAILURE() << "echo server: poll: " << sock::LastError();
      return;
    }
    if (fds[0].revents != 0) wake_.Drain();
    size_t i = 2;
    for (auto it = conns.begin(); it != conns.end() && i < fds.size(); ++i) {
      Conn& c = *it;
      bool ok = true;
      // A hang-up is reported whatever was asked; with a full buffer a
      // zero-length recv() would look like EOF.
      if (fds[i].revents & (sock::kIn | sock::kHup | sock::kErr) && !c.eof && c.pending() < kEchoCap) {
        char tmp[16384];
        long n = sock::RecvNow(c.fd.get(), tmp, std::min(sizeof tmp, kEchoCap - c.pending()));
        if (n > 0) {
          c.buf.append(tmp, static_cast<size_t>(n));
        } else if (n == 0) {
          c.eof = true;
        } else if (n == sock::kFailed) {
          ok = false;
        }
      }
      while (ok && c.pending() > 0) {
        long n = sock::SendNow(c.fd.get(), c.buf.data() + c.off, c.pending());
        if (n < 0) {
          ok = n == sock::kAgain;
          break;
        }
        c.off += static_cast<size_t>(n);
      }
      if (c.pending() == 0) {
        c.buf.clear();
        c.off = 0;
      }
      // Everything the client sent before its FIN has gone back: close.
      if (!ok || (c.eof && c.pending() == 0)) {
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    if (fds[1].revents != 0) acceptAll(listener_.get(), conns, &accepted_);
    live_ = conns.size();
  }
}

std::unique_ptr<HttpServer> HttpServer::Start(std::string body) {
  std::unique_ptr<HttpServer> s(new HttpServer());
  s->body_ = std::move(body);
  s->listener_ = ListenLoopback(0);
  if (!s->listener_.valid()) {
    ADD_FAILURE() << "http server: cannot listen on loopback";
    return nullptr;
  }
  s->port_ = LocalPort(s->listener_.get());
  s->thread_ = std::thread([raw = s.get()] { raw->run(); });
  return s;
}

HttpServer::~HttpServer() {
  stop_ = true;
  wake_.Notify();
  if (thread_.joinable()) thread_.join();
}

void HttpServer::run() {
  enum class State { Reading, Writing, Draining };
  struct Conn {
    Fd fd;
    State state = State::Reading;
    std::string data;  // the request while reading, the response while writing
    size_t off = 0;
  };
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
  std::list<Conn> conns;
  while (!stop_) {
    std::vector<sock::PollItem> fds{{wake_.fd(), sock::kIn}, {listener_.get(), sock::kIn}};
    for (auto& c : conns) {
      fds.push_back({c.fd.get(), c.state == State::Writing ? sock::kOut : sock::kIn});
    }
    if (!sock::Poll(fds, -1)) {
      ADD_FAILURE() << "http server: poll: " << sock::LastError();
      return;
    }
    if (fds[0].revents != 0) wake_.Drain();
    size_t i = 2;
    for (auto it = conns.begin(); it != conns.end() && i < fds.size(); ++i) {
      Conn& c = *it;
      bool keep = true;
      if (fds[i].revents != 0) {
        char tmp[4096];
        if (c.state == State::Reading || c.state == State::Draining) {
          long n = sock::RecvNow(c.fd.get(), tmp, sizeof tmp);
          if (n == sock::kAgain) {
            // nothing yet
          } else if (n <= 0) {
            keep = false;  // closed before a full request, or after our answer
          } else if (c.state == State::Reading) {
            c.data.append(tmp, static_cast<size_t>(n));
            if (c.data.find("\r\n\r\n") != std::string::npos) {
              ++requests_;
              c.state = State::Writing;
              c.data = response;
              c.off = 0;
            } else if (c.data.size() > kMaxRequest) {
              keep = false;
            }
          }
        }
        if (keep && c.state == State::Writing) {
          long n = sock::SendNow(c.fd.get(), c.data.data() + c.off, c.data.size() - c.off);
          if (n == sock::kFailed) keep = false;
          if (n > 0) c.off += static_cast<size_t>(n);
          if (keep && c.off == c.data.size()) {
            // Closing with the client's bytes unread could turn into a
            // reset that destroys the answer in flight, so send FIN and
            // wait for the client to close first.
            sock::ShutdownWrite(c.fd.get());
            c.state = State::Draining;
          }
        }
      }
      it = keep ? std::next(it) : conns.erase(it);
    }
    if (fds[1].revents != 0) acceptAll(listener_.get(), conns, nullptr);
  }
}

int ClosedPort() { return FindFreePort(); }

}  // namespace support
