#include "support/host/agent_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <fstream>

#include "support/host_protocol.h"
#include "support/unix_socket.h"

namespace support::host {
namespace {

std::string randomSecret() {
  std::ifstream in("/dev/urandom", std::ios::binary);
  const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < kRelaySecretLength; ++i) out += hex[static_cast<unsigned char>(in.get()) & 15];
  return out;
}

// Copies what one side has into the other; false at the end of either.
bool pass(int from, int to) {
  char buf[16384];
  ssize_t n = recv(from, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) return false;
  return SendAll(to, std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace

std::unique_ptr<AgentRelay> AgentRelay::Start(std::filesystem::path agentSocket) {
  std::unique_ptr<AgentRelay> r(new AgentRelay());
  r->agentSocket_ = std::move(agentSocket);
  r->secret_ = randomSecret();
  r->listener_ = ListenLoopback(0);
  if (!r->listener_.valid()) return nullptr;
  r->port_ = LocalPort(r->listener_.get());
  r->thread_ = std::thread([raw = r.get()] { raw->run(); });
  return r;
}

AgentRelay::~AgentRelay() {
  stop_ = true;
  wake_.Notify();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(mu_);
  for (auto& c : conns_) {
    ::shutdown(c.tcp.get(), SHUT_RDWR);
    if (c.agent.valid()) ::shutdown(c.agent.get(), SHUT_RDWR);
  }
  for (auto& c : conns_) c.thread.join();
}

void AgentRelay::run() {
  while (!stop_) {
    pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) wake_.Drain();
    if (stop_) return;
    int s = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) continue;
    std::lock_guard<std::mutex> g(mu_);
    Conn& c = conns_.emplace_back();
    c.tcp.reset(s);
    c.thread = std::thread([this, &c] { relay(c); });
  }
}

void AgentRelay::relay(Conn& c) {
  // A connection that does not know the secret gets nothing from the agent,
  // whatever else on the machine found the port.
  auto secret = ReadExactly(c.tcp.get(), secret_.size(), std::chrono::seconds(10));
  if (!secret || *secret != secret_) {
    ::shutdown(c.tcp.get(), SHUT_RDWR);
    return;
  }
  Fd agent = ConnectUnix(agentSocket_);
  if (!agent.valid()) {
    ::shutdown(c.tcp.get(), SHUT_RDWR);
    return;
  }
  // Blocking, so that SendAll never meets a full buffer halfway.
  fcntl(agent.get(), F_SETFL, fcntl(agent.get(), F_GETFL) & ~O_NONBLOCK);
  {
    std::lock_guard<std::mutex> g(mu_);
    c.agent = std::move(agent);
  }
  // The destructor's shutdown ends the poll with a hang-up on both.
  for (;;) {
    pollfd fds[2] = {{c.tcp.get(), POLLIN, 0}, {c.agent.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0 && !pass(c.tcp.get(), c.agent.get())) break;
    if (fds[1].revents != 0 && !pass(c.agent.get(), c.tcp.get())) break;
  }
  ::shutdown(c.tcp.get(), SHUT_RDWR);
  ::shutdown(c.agent.get(), SHUT_RDWR);
}

}  // namespace support::host
