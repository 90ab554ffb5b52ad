#include "support/threaded_server.h"

#include <gtest/gtest.h>

#include <string>

#include "support/sockets.h"

namespace support {

std::unique_ptr<ThreadedServer> ThreadedServer::Start(Handler handler) {
  std::unique_ptr<ThreadedServer> s(new ThreadedServer());
  s->handler_ = std::move(handler);
  s->listener_ = ListenLoopback(0);
  if (!s->listener_.valid()) {
    ADD_FAILURE() << "threaded server: cannot listen on loopback";
    return nullptr;
  }
  s->port_ = LocalPort(s->listener_.get());
  s->thread_ = std::thread([raw = s.get()] { raw->run(); });
  return s;
}

ThreadedServer::~ThreadedServer() {
  stop_ = true;
  wake_.Notify();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(mu_);
  for (auto& c : conns_) sock::ShutdownBoth(c.fd.get());
  for (auto& c : conns_) c.thread.join();
}

void ThreadedServer::run() {
  while (!stop_) {
    std::vector<sock::PollItem> fds{{wake_.fd(), sock::kIn}, {listener_.get(), sock::kIn}};
    if (!sock::Poll(fds, -1)) return;
    if (fds[0].revents != 0) wake_.Drain();
    if (stop_) return;
    if (fds[1].revents == 0) continue;
    int c = sock::AcceptBlocking(listener_.get());
    if (c < 0) continue;
    ++accepted_;
    std::lock_guard<std::mutex> g(mu_);
    auto& conn = conns_.emplace_back();
    conn.fd.reset(c);
    conn.thread = std::thread([this, c] { handler_(c, stop_); });
  }
}

void ThreadedServer::CountUpload(int fd, const std::atomic<bool>&) {
  size_t total = 0;
  char buf[65536];
  for (;;) {
    long n = sock::RecvWait(fd, buf, sizeof buf);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  SendAll(fd, std::to_string(total));
  sock::ShutdownWrite(fd);
}

void ThreadedServer::HoldOpen(int fd, const std::atomic<bool>& stopping) {
  char buf[16384];
  while (!stopping) {
    std::vector<sock::PollItem> p{{fd, sock::kIn}};
    if (!sock::Poll(p, 100) || p[0].revents == 0) continue;
    long n = sock::RecvNow(fd, buf, sizeof buf);
    // At end-of-data the socket stays readable: wait for the stop instead.
    if (n == 0 || n == sock::kFailed) {
      while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

std::string CountingPattern(size_t bytes) {
  std::string out(bytes + 8, '\0');
  for (size_t i = 0; i * 8 < bytes; ++i) {
    for (int b = 0; b < 8; ++b) out[i * 8 + b] = static_cast<char>((i >> (8 * b)) & 0xff);
  }
  out.resize(bytes);
  return out;
}

bool IsCountingPrefix(const std::string& data) { return data == CountingPattern(data.size()); }

}  // namespace support
