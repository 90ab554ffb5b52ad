// The helper program of bench/tunnel_bench, one role per process so that the
// memory of the forwarding process is its own:
//
//   serve               a loopback service (prints its port): the first byte
//                       of a connection picks upload sink 'U', download
//                       source 'D' (8-byte big-endian size follows) or echo 'E'
//   tunnel ARGS         a Zevrin Connect tunnel through the real
//                       tunnel::Manager; prints "ready", runs until stdin ends
//   drive ARGS          the load: bulk throughput, round trips, connection
//                       rates, 1000 idle connections; prints "metric value"
//   freeport            a free loopback port
//
// Everything stays on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/manager.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Shared by the poll before each receive, the socket send time-out and the watchdog in upload. It
// is divided by 1000 and by 100 there, so keep it a multiple of 1000.
constexpr int kIoTimeoutMs = 60000;

// The message ends with the text of errno, so call this straight after the failing call, before
// another one can overwrite it.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tunnel_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Lifts the soft descriptor limit to the hard one, which needs no privilege. The idle test holds
// 1000 sockets at once by default, close to a common soft limit of 1024. A failure is ignored and
// shows up later as failed connections.
void raiseFdLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// With port 0 the kernel picks a free port, which portOf then reads back from the bound socket.
int listenLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) die("bind");
  if (listen(fd, 4096) < 0) die("listen");
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A stalled forward fails the measurement instead of hanging the run.
  timeval limit{kIoTimeoutMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// poll also returns a positive count for a hang-up or an error, so the recv that follows reports
// how the connection ended. A time-out gives false.
bool waitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, kIoTimeoutMs) > 0;
}

bool sendAll(int fd, const void* data, size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; without it SIGPIPE would end the process.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readExactly(int fd, void* data, size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    // The wait starts afresh for each piece, so the limit is on silence, not on the whole read. A
    // stream that ends before n bytes counts as failure.
    if (!waitReadable(fd)) return false;
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// ---- serve ----

void serveConn(int fd) {
  // Runs on its own detached thread and owns fd, so every path out has to close it. An unknown
  // mode byte just closes the connection.
  char mode = 0;
  if (!readExactly(fd, &mode, 1)) {
    close(fd);
    return;
  }
  std::vector<char> buf(256 * 1024);
  if (mode == 'U') {
    for (;;) {
      if (!waitReadable(fd)) break;
      ssize_t r = recv(fd, buf.data(), buf.size(), 0);
      if (r <= 0) break;
    }
    // The client's half-close ends the loop while this direction stays open. The acknowledgement
    // follows the last byte read, so the client's clock covers delivery and not just filling local
    // buffers.
    sendAll(fd, "K", 1);
  } else if (mode == 'D') {
    unsigned char sz[8];
    if (readExactly(fd, sz, 8)) {
      uint64_t left = 0;
      // Most significant byte first: for 00 00 00 00 00 10 00 00, left becomes 16 at the sixth
      // byte, then 4096, then 1048576, which is 1 MiB.
      for (unsigned char b : sz) left = (left << 8) | b;
      while (left > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        if (!sendAll(fd, buf.data(), n)) break;
        left -= n;
      }
    }
  } else if (mode == 'E') {
    // Echoes whatever has arrived without waiting for a whole message. A connection silent for a
    // minute is dropped, so the idle test in drive must come back to each of its connections
    // before that.
    for (;;) {
      if (!waitReadable(fd)) break;
      ssize_t r = recv(fd, buf.data(), buf.size(), 0);
      if (r <= 0) break;
      if (!sendAll(fd, buf.data(), static_cast<size_t>(r))) break;
    }
  }
  close(fd);
}

int serve() {
  raiseFdLimit();
  int ln = listenLoopback(0);
  std::printf("%d\n", portOf(ln));
  // The loop below never returns and stdout to a pipe is block-buffered, so without the flush the
  // reader would never get the port. The socket already listens, so a client may connect at once.
  std::fflush(stdout);
  for (;;) {
    int fd = accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      die("accept");
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serveConn, fd).detach();
  }
}

// ---- tunnel ----

std::map<std::string, std::string> flags(int argc, char** argv, int from) {
  std::map<std::string, std::string> m;
  // Takes flag and value in pairs, and a last flag without a value is dropped. With argc 5 and
  // from 2, only arguments 2 and 3 are stored. A required flag lost this way makes at() throw,
  // which main reports.
  for (int i = from; i + 1 < argc; i += 2) m[argv[i]] = argv[i + 1];
  return m;
}

int runTunnel(const std::map<std::string, std::string>& f) {
  raiseFdLimit();
  tunnel::Config c;
  c.ID = "bench";
  c.SSH.Host = "127.0.0.1";
  c.SSH.Port = std::stoll(f.at("--ssh-port"));
  c.SSH.User = f.at("--user");
  c.SSH.AuthMethod = "privatekey";
  c.SSH.PrivateKeyPath = f.at("--key");
  c.SSH.HostKeyCheck = [](const std::string&, const std::string&, const sshclient::PublicKey&) {
    return common::Ok();
  };
  // Through a jump host on the same machine, as `ssh -J` is run beside it.
  if (auto jump = f.find("--jump-port"); jump != f.end()) {
    // The copy is taken before Jump is set, so the hop has the same user, key and host key check
    // but no jump of its own.
    auto hop = std::make_shared<sshclient::Config>(c.SSH);
    hop->Port = std::stoll(jump->second);
    hop->Label = "jump";
    c.SSH.Jump = std::move(hop);
  }
  c.RemoteHost = "127.0.0.1";
  c.RemotePort = std::stoll(f.at("--target-port"));
  c.LocalHost = "127.0.0.1";
  c.LocalPort = std::stoll(f.at("--local-port"));
  tunnel::Manager m;
  auto [status, err] = m.Start({}, c);
  if (err) {
    std::fprintf(stderr, "tunnel_bench: %s\n", err->Message().c_str());
    return 1;
  }
  // Printed only once Start has returned without an error, so the reader can wait for this word
  // before it sends load.
  std::printf("ready\n");
  std::fflush(stdout);
  char b;
  // Input is discarded; only its end matters. The tunnel therefore also stops when the process
  // holding the other end of the pipe dies.
  while (read(0, &b, 1) > 0) {
  }
  m.StopAll();
  return 0;
}

// ---- drive ----

long rssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // For "VmRSS:   12345 kB", stol skips the blanks and stops at the unit, giving 12345. The
    // result is -1 when the process is gone or has no such line.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Sorts its own copy. An even count averages the middle two: 10, 20, 40, 80 gives 30. A failed run
// enters as 0 and pulls the result down.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// MiB/s sending `bytes` to the sink, counted until its acknowledgement.
double upload(int port, uint64_t bytes) {
  int fd = connectLoopback(port);
  if (fd < 0) return 0;
  std::vector<char> buf(256 * 1024, 'z');
  // A stalled forward fails the measurement after a minute instead of
  // hanging the run (a trickle would defeat a per-send time-out).
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    // 600 steps of 100 ms make the minute, and the short steps let the thread notice `finished`
    // soon after a normal end.
    for (int i = 0; i < kIoTimeoutMs / 100 && !finished; ++i) std::this_thread::sleep_for(100ms);
    // shutdown wakes a send or poll blocked in the main thread. The descriptor is closed only
    // after the join, so this can't hit a reused number.
    if (!finished) shutdown(fd, SHUT_RDWR);
  });
  auto t0 = Clock::now();
  sendAll(fd, "U", 1);
  uint64_t left = bytes;
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    if (!sendAll(fd, buf.data(), n)) break;
    left -= n;
  }
  // Half-closes the connection: the sink sees the end of the data and can still send its
  // acknowledgement back.
  shutdown(fd, SHUT_WR);
  char ack = 0;
  bool ok = left == 0 && readExactly(fd, &ack, 1) && ack == 'K';
  // Taken before the join, which can last up to another 100 ms and would lower the rate.
  double s = seconds(Clock::now() - t0);
  finished = true;
  watchdog.join();
  close(fd);
  return ok ? static_cast<double>(bytes) / (1 << 20) / s : 0;
}

double download(int port, uint64_t bytes) {
  int fd = connectLoopback(port);
  if (fd < 0) return 0;
  std::vector<char> buf(256 * 1024);
  auto t0 = Clock::now();
  unsigned char req[9] = {'D'};
  // Writes the size in the byte order serveConn reads: shift 56 first, shift 0 last. For 1 MiB
  // only i = 5, shift 16, gives a non-zero byte, 0x10.
  for (int i = 0; i < 8; ++i) req[1 + i] = static_cast<unsigned char>(bytes >> (56 - 8 * i));
  sendAll(fd, req, sizeof req);
  uint64_t got = 0;
  for (;;) {
    if (!waitReadable(fd)) break;
    ssize_t r = recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    got += static_cast<uint64_t>(r);
  }
  double s = seconds(Clock::now() - t0);
  close(fd);
  // The source closes after the last byte, so the loop runs to the end of the stream. A short or
  // overlong count scores 0, not a partial rate.
  return got == bytes ? static_cast<double>(bytes) / (1 << 20) / s : 0;
}

// Round trips per second of 64-byte messages on one connection.
double roundTrips(int port, int count) {
  int fd = connectLoopback(port);
  if (fd < 0 || !sendAll(fd, "E", 1)) return 0;
  char msg[64], back[64];
  std::memset(msg, 'r', sizeof msg);
  auto t0 = Clock::now();
  // Each message waits for its echo, so this measures latency: 20000 trips in 0.5 s give 40000.
  // TCP_NODELAY keeps the small sends from being held back.
  for (int i = 0; i < count; ++i) {
    if (!sendAll(fd, msg, sizeof msg) || !readExactly(fd, back, sizeof back)) {
      close(fd);
      return 0;
    }
  }
  double s = seconds(Clock::now() - t0);
  close(fd);
  return count / s;
}

// One short connection: open, exchange a few bytes, close.
bool shortConn(int port) {
  int fd = connectLoopback(port);
  if (fd < 0) return false;
  char back[4];
  // The mode byte and the payload go in one send; the service consumes the E and echoes only the
  // four letters.
  bool ok = sendAll(fd, "Eping", 5) && readExactly(fd, back, 4) && std::memcmp(back, "ping", 4) == 0;
  close(fd);
  return ok;
}

// Connections per second with `parallel` clients sharing `total` connections.
double connRate(int port, int total, int parallel) {
  std::atomic<int> next{0}, failed{0};
  auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; ++w) {
    workers.emplace_back([&] {
      // fetch_add hands each number below total to exactly one worker, so the clients share the
      // work without a lock however uneven their speed.
      while (next.fetch_add(1) < total) {
        if (!shortConn(port)) ++failed;
      }
    });
  }
  for (auto& t : workers) t.join();
  double s = seconds(Clock::now() - t0);
  if (failed > 0) std::fprintf(stderr, "tunnel_bench: %d of %d connections failed\n", failed.load(), total);
  // Failures take time but earn no credit: 2000 connections with 100 failed in 2 s give 950.
  return (total - failed) / s;
}

int drive(const std::map<std::string, std::string>& f) {
  raiseFdLimit();
  int port = std::stoi(f.at("--port"));
  int pid = std::stoi(f.at("--pid"));
  uint64_t bytes = std::stoull(f.at("--size-mib")) << 20;
  int runs = std::stoi(f.at("--runs"));
  int idle = f.count("--idle") ? std::stoi(f.at("--idle")) : 1000;

  // One metric alone, for a profile of just that load.
  if (f.count("--only")) {
    const std::string only = f.at("--only");
    std::vector<double> v;
    for (int r = 0; r < runs; ++r) {
      // An unknown name ends the program on the first pass: the comma operator drops fprintf's
      // result and returns 2.
      if (only == "upload") v.push_back(upload(port, bytes));
      else if (only == "download") v.push_back(download(port, bytes));
      else if (only == "round_trips") v.push_back(roundTrips(port, 20000));
      else if (only == "conns_sequential") v.push_back(connRate(port, 500, 1));
      else return std::fprintf(stderr, "tunnel_bench: unknown metric %s\n", only.c_str()), 2;
    }
    std::printf("%s %.1f\n", only.c_str(), median(v));
    return 0;
  }

  std::vector<double> up, down, rtt, seq, par;
  // Each pass runs all five loads in turn, so a slow spell of the machine is spread over the
  // metrics instead of spoiling one.
  for (int r = 0; r < runs; ++r) {
    up.push_back(upload(port, bytes));
    down.push_back(download(port, bytes));
    rtt.push_back(roundTrips(port, 20000));
    seq.push_back(connRate(port, 500, 1));
    par.push_back(connRate(port, 2000, 50));
  }
  std::printf("upload_mib_s %.1f\n", median(up));
  std::printf("download_mib_s %.1f\n", median(down));
  std::printf("round_trips_s %.0f\n", median(rtt));
  std::printf("conns_s_sequential %.0f\n", median(seq));
  std::printf("conns_s_parallel50 %.0f\n", median(par));

  // Read after the load above, so it includes memory the forwarding process kept from it. The
  // difference from the later reading is what the idle connections add.
  long before = rssKiB(pid);
  std::vector<int> conns;
  int served = 0;
  for (int i = 0; i < idle; ++i) {
    int fd = connectLoopback(port);
    if (fd < 0) break;
    conns.push_back(fd);
    char b;
    // The echoed byte proves that the connection reached the service through the forward, and was
    // not merely accepted by the local listener.
    if (sendAll(fd, "Ex", 2) && readExactly(fd, &b, 1) && b == 'x') ++served;
  }
  std::this_thread::sleep_for(1s);
  long during = rssKiB(pid);
  int servedAgain = 0;
  for (int fd : conns) {
    char b;
    if (sendAll(fd, "y", 1) && readExactly(fd, &b, 1) && b == 'y') ++servedAgain;
  }
  for (int fd : conns) close(fd);
  // A connection should answer both when opened and after the pause, so the lower count is
  // reported: 1000 then 998 prints 998.
  std::printf("idle_conns_served %d\n", std::min(served, servedAgain));
  std::printf("rss_kib_before_idle %ld\n", before);
  std::printf("rss_kib_with_idle %ld\n", during);
  return 0;
}

int freePort() {
  int fd = listenLoopback(0);
  std::printf("%d\n", portOf(fd));
  // Nothing reserves the port after this close, so the caller should use it promptly.
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string role = argc > 1 ? argv[1] : "";
  try {
    if (role == "serve") return serve();
    if (role == "tunnel") return runTunnel(flags(argc, argv, 2));
    if (role == "drive") return drive(flags(argc, argv, 2));
    if (role == "freeport") return freePort();
  } catch (const std::exception& e) {  // a missing or malformed flag
    std::fprintf(stderr, "tunnel_bench: bad arguments: %s\n", e.what());
    return 2;
  }
  std::fprintf(stderr, "usage: %s serve | tunnel ... | drive ... | freeport\n", argv[0]);
  return 2;
}
