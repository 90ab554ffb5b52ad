// The helper program of bench/sftp_bench, one role per process so that each
// transfer's memory is its own:
//
//   transfer ARGS   one upload or download with our SFTP client (the real
//                   sshclient::Dial, sftp::Client, Reader and Writer)
//   watch PID       until PID exits, the largest VmRSS sum over PID and its
//                   descendants (sftp and the ssh it starts count together),
//                   sampled every 10 ms; prints it in KiB
//   delay ARGS      a TCP proxy on loopback that holds every chunk for
//                   --delay-ms in each direction without limiting bandwidth
//                   (the kernel here has no netem); prints its port
//   freeport        a free loopback port
//
// Everything stays on 127.0.0.1.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sftp/client.h"
#include "sshclient/client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sftp_bench: %s\n", what.c_str());
  std::exit(1);
}

std::map<std::string, std::string> flags(int argc, char** argv, int from) {
  std::map<std::string, std::string> f;
  for (int i = from; i + 1 < argc; i += 2) f[argv[i]] = argv[i + 1];
  return f;
}

int listenLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(fd, 16) < 0) die("listen");
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// --- transfer -------------------------------------------------------------

int transfer(std::map<std::string, std::string> f) {
  sshclient::Config c;
  c.Host = "127.0.0.1";
  c.Port = std::stoi(f.at("--port"));
  c.User = f.at("--user");
  c.AuthMethod = "privatekey";
  c.PrivateKeyPath = f.at("--key");
  c.Timeout = 20s;
  c.HostKeyCheck = [](const std::string&, const std::string&, const sshclient::PublicKey&) { return common::Ok(); };
  common::Token t;
  auto ssh = sshclient::Dial(t, c);
  if (!ssh) die(ssh.error().Message());
  auto client = sftp::Client::Open(t, **ssh);
  if (!client) die(client.error().Message());
  const std::string local = f.at("--local"), remote = f.at("--remote");
  // The file manager's chunk: 256 KiB per read and write.
  std::vector<std::uint8_t> buf(256 * 1024);
  if (f.at("--mode") == "upload") {
    FILE* in = std::fopen(local.c_str(), "rb");
    if (!in) die("open " + local);
    auto w = (*client)->OpenWriter(t, remote, sftp::OpenFlags::Create | sftp::OpenFlags::Truncate);
    if (!w) die(w.error().Message());
    for (;;) {
      std::size_t n = std::fread(buf.data(), 1, buf.size(), in);
      if (n == 0) break;
      if (auto s = (*w)->Write(t, std::span(buf.data(), n)); !s) die(s.error().Message());
    }
    std::fclose(in);
    if (auto s = (*w)->Close(t); !s) die(s.error().Message());
  } else {
    FILE* out = std::fopen(local.c_str(), "wb");
    if (!out) die("open " + local);
    auto r = (*client)->OpenReader(t, remote);
    if (!r) die(r.error().Message());
    for (;;) {
      auto n = (*r)->Read(t, buf);
      if (!n) die(n.error().Message());
      if (*n == 0) break;
      if (std::fwrite(buf.data(), 1, *n, out) != *n) die("write " + local);
    }
    std::fclose(out);
    if (auto s = (*r)->Close(t); !s) die(s.error().Message());
  }
  (void)(*client)->Close();
  (void)(*ssh)->Close();
  return 0;
}

// --- measure --------------------------------------------------------------

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// VmRSS of pid and every process below it.
long treeRssKiB(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t p = std::atoi(e->d_name);
      if (p <= 0) continue;
      std::ifstream st("/proc/" + std::to_string(p) + "/stat");
      std::string s;
      std::getline(st, s);
      auto close = s.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      std::sscanf(s.c_str() + close + 1, " %c %d", &state, &ppid);
      parent[p] = ppid;
    }
    closedir(d);
  }
  long sum = 0;
  for (auto [p, pp] : parent) {
    for (pid_t q = p; q > 1; q = parent.count(q) ? parent[q] : 0) {
      if (q == root) {
        sum += rssKiB(p);
        break;
      }
    }
  }
  return sum;
}

int watch(pid_t pid) {
  long peak = 0;
  while (kill(pid, 0) == 0) {
    peak = std::max(peak, treeRssKiB(pid));
    std::this_thread::sleep_for(10ms);
  }
  std::printf("%ld\n", peak);
  return 0;
}

// --- delay ------------------------------------------------------------------

// One direction of the delay line: a reader stamps each chunk with the time
// it may leave, a writer sends it then. Nothing limits the rate, so the
// link behaves as a long fat pipe of the chosen round trip.
void pump(int from, int to, Clock::duration delay) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<Clock::time_point, std::vector<char>>> q;
  bool eof = false;
  std::thread writer([&] {
    for (;;) {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return eof || !q.empty(); });
      if (q.empty()) break;
      auto due = q.front().first;
      lk.unlock();
      std::this_thread::sleep_until(due);
      lk.lock();
      auto chunk = std::move(q.front().second);
      q.pop_front();
      lk.unlock();
      for (std::size_t off = 0; off < chunk.size();) {
        ssize_t n = send(to, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
    }
    shutdown(to, SHUT_WR);
  });
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = recv(from, buf.data(), buf.size(), 0);
    std::lock_guard<std::mutex> g(mu);
    if (n <= 0) {
      eof = true;
      cv.notify_all();
      break;
    }
    q.emplace_back(Clock::now() + delay, std::vector<char>(buf.begin(), buf.begin() + n));
    cv.notify_all();
  }
  writer.join();
}

int delayProxy(std::map<std::string, std::string> f) {
  int target = std::stoi(f.at("--target-port"));
  auto delay = std::chrono::milliseconds(std::stoi(f.at("--delay-ms")));
  int lfd = listenLoopback(0);
  std::printf("%d\n", portOf(lfd));
  std::fflush(stdout);
  for (;;) {
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(target));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
      close(c);
      close(s);
      continue;
    }
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([c, s, delay] {
      std::thread back([c, s, delay] { pump(s, c, delay); });
      pump(c, s, delay);
      back.join();
      close(c);
      close(s);
    }).detach();
  }
}

int freePort() {
  int fd = listenLoopback(0);
  std::printf("%d\n", portOf(fd));
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string role = argc > 1 ? argv[1] : "";
  try {
    if (role == "transfer") return transfer(flags(argc, argv, 2));
    if (role == "watch" && argc > 2) return watch(std::stoi(argv[2]));
    if (role == "delay") return delayProxy(flags(argc, argv, 2));
    if (role == "freeport") return freePort();
  } catch (const std::exception& e) {  // a missing or malformed flag
    std::fprintf(stderr, "sftp_bench: bad arguments: %s\n", e.what());
    return 2;
  }
  std::fprintf(stderr, "usage: %s transfer ... | watch PID | delay ... | freeport\n", argv[0]);
  return 2;
}
