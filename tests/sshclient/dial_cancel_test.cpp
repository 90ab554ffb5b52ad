// A dial stuck in the SSH handshake (a server that accepts the connection
// and never answers, as a frozen link or a black-holed host does) ends as
// soon as its token is cancelled, with the cancellation, not after the
// connect time limit.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/net.h"
#include "sshclient/agent_identities.h"
#include "sshclient/client.h"
#include "sshclient/public_key.h"
#include "support/eventually.h"
#include "support/key_login.h"
#include "support/keys.h"
#include "support/net.h"
#include "support/sockets.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/threaded_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DialCancel, CancellingTheTokenEndsAStuckHandshakeAtOnce) {
  auto silent = support::ThreadedServer::Start(&support::ThreadedServer::HoldOpen);
  ASSERT_TRUE(silent);
  sshclient::Config cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = silent->port();
  cfg.User = "nobody";
  cfg.AuthMethod = "password";
  cfg.Password = "unused";
  cfg.Timeout = 20s;
  cfg.HostKeyCheck = [](const std::string&, const std::string&, const sshclient::PublicKey&) {
    return common::Ok();
  };

  auto [token, cancel] = common::WithCancel({});
  std::atomic<Clock::rep> cancelledAt{0};
  std::thread canceller([&, c = cancel] {
    // The server has the connection: the dial waits in the handshake.
    if (support::Eventually([&] { return silent->AcceptedCount() >= 1; }, 10s)) {
      cancelledAt = Clock::now().time_since_epoch().count();
      c();
    }
  });
  auto r = sshclient::Dial(token, cfg);
  auto ended = Clock::now();
  canceller.join();
  ASSERT_NE(cancelledAt.load(), 0) << "the server never saw the connection";
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is<common::CancelledError>()) << r.error().Message();
  EXPECT_LT(ended - Clock::time_point(Clock::duration(cancelledAt.load())), 2s);
}

// An SSH agent that lists one key and then never answers a sign request:
// libssh waits for its agent without any limit of its own.
//
// It listens on loopback TCP rather than at a socket file, so that the same
// agent serves the Windows build, where agents sit behind named pipes: the
// client only ever sees a connected stream.
//
// Owner: the MuteSigner owns its listening socket, the one connection it
// accepts, and the thread that serves it; the destructor joins the thread.
class MuteSigner {
 public:
  explicit MuteSigner(std::vector<std::uint8_t> listing)
      : listener_(support::ListenLoopback(0)), listing_(std::move(listing)) {
    thread_ = std::thread([this] { run(); });
  }
  int port() const { return support::LocalPort(listener_.get()); }
  ~MuteSigner() {
    stop_ = true;
    thread_.join();
  }
  bool SignAsked() const { return signAsked_; }

 private:
  void run() {
    support::Fd conn;
    std::vector<std::uint8_t> in;
    while (!stop_) {
      std::vector<support::sock::PollItem> p{{conn.valid() ? conn.get() : listener_.get(), support::sock::kIn}};
      if (!support::sock::Poll(p, 20) || p[0].revents == 0) continue;
      if (!conn.valid()) {
        conn = support::Fd(support::sock::AcceptBlocking(listener_.get()));
        continue;
      }
      std::uint8_t buf[4096];
      long n = support::sock::RecvWait(conn.get(), reinterpret_cast<char*>(buf), sizeof buf);
      if (n <= 0) return;
      in.insert(in.end(), buf, buf + n);
      while (in.size() >= 5) {
        std::size_t len = (std::size_t(in[0]) << 24) | (std::size_t(in[1]) << 16) | (std::size_t(in[2]) << 8) | in[3];
        if (in.size() < 4 + len) break;
        if (in[4] == sshclient::agentmsg::RequestIdentities) {
          std::vector<std::uint8_t> out{0, 0, 0, 0};
          out.insert(out.end(), listing_.begin(), listing_.end());
          std::uint32_t l = static_cast<std::uint32_t>(listing_.size());
          out[0] = l >> 24, out[1] = l >> 16, out[2] = l >> 8, out[3] = static_cast<std::uint8_t>(l);
          (void)support::SendAll(conn.get(), {reinterpret_cast<const char*>(out.data()), out.size()});
        } else if (in[4] == sshclient::agentmsg::SignRequest) {
          signAsked_ = true;
        }
        in.erase(in.begin(), in.begin() + 4 + static_cast<std::ptrdiff_t>(len));
      }
    }
  }

  support::Fd listener_;
  std::vector<std::uint8_t> listing_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> signAsked_{false};
  std::thread thread_;
};

// The agent stops answering once the server has taken its key: the token
// still ends the dial at once, and the time limit ends it without a token.
TEST(DialCancel, AnAgentThatNeverSignsHoldsTheDialNoLongerThanItsTokenOrLimit) {
  support::TempDir dir;
  auto sshd = support::Sshd::Start();
  ASSERT_TRUE(sshd);
  auto key = support::MakeKey(dir.path());
  ASSERT_TRUE(sshd->AuthorizeKey(key));
  std::istringstream line(support::PublicKeyLine(key));
  std::string type, b64;
  line >> type >> b64;
  auto blob = sshclient::Base64Decode(b64);
  ASSERT_TRUE(blob);
  const std::vector<sshclient::AgentIdentity> ids{{*blob, "mute"}};

  for (bool byToken : {true, false}) {
    SCOPED_TRACE(byToken ? "cancelled" : "time limit");
    auto agent = std::make_unique<MuteSigner>(sshclient::IdentitiesAnswer(ids));
    sshclient::Config cfg = support::KeyLoginConfig(*sshd, key);
    cfg.AuthMethod = "agent";
    cfg.Timeout = byToken ? 20s : 3s;
    cfg.AgentDial = [port = agent->port()]() -> common::Result<platform::UniqueFd> {
      support::Fd fd = support::ConnectLoopback(port);
      if (!fd.valid()) return common::Error("no agent");
      return platform::UniqueFd(fd.release());
    };
    auto [token, cancel] = common::WithCancel({});
    auto started = Clock::now();
    auto dial = std::async(std::launch::async, [&, t = token] { return sshclient::Dial(t, cfg); });
    ASSERT_TRUE(support::Eventually([&] { return agent->SignAsked(); }, 15s)) << "the agent was never asked to sign";
    auto asked = Clock::now();
    if (byToken) cancel();
    bool ended = dial.wait_for(byToken ? 2s : 10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the dial waited on for its agent";
    agent.reset();  // frees a dial that libssh holds on the agent socket
    auto r = dial.get();
    ASSERT_FALSE(r);
    if (byToken) {
      EXPECT_TRUE(r.error().Is<common::CancelledError>()) << r.error().Message();
      EXPECT_LT(Clock::now() - asked, 2s);
    } else {
      EXPECT_EQ(r.error().Message(), "SSH handshake failed: i/o timeout");
      EXPECT_LT(Clock::now() - started, 10s);
    }
  }
}

}  // namespace
