#include "sshclient/loop.h"

#include <libssh/server.h>  // ssh_send_keepalive, which works for clients too

#include <array>

#include "common/text.h"
#include "platform/net.h"
#include "platform/thread_name.h"

namespace sshclient {

namespace {

// Large enough to carry a full SSH packet payload per read; the channel's
// maximum packet is 32 KiB, so two packets go out per local read.
constexpr std::size_t kChunk = 64 * 1024;
// What one pipe's local socket may give per loop turn (see readLocal).
constexpr std::size_t kLocalReadBudget = 256 * 1024;
// Channel data gathered per pipe before it goes to the local socket; more
// waits in libssh's buffer with the window held shut.
constexpr std::size_t kToLocalCap = 256 * 1024;
// The receive window of a subsystem channel. With a data callback libssh
// keeps a channel's window near 1.28 MB, which caps a bulk download at that
// much per round trip (OpenSSH opens 2 MiB); a read asking for more grows
// the window to the count asked for, so such channels are read that way.
constexpr std::uint32_t kBigWindow = 4 * 1024 * 1024;
// Session poll rounds per loop turn: 64 rounds of libssh's 4 KiB reads are
// about eight full channel packets.
constexpr int kSessionRounds = 64;
// What one libssh poll round reads from the session socket at most (its
// socket buffer, fixed at build time in libssh 0.10).
constexpr std::uint64_t kLibsshRead = 4096;
// A message channel's ring: twice the window, so that the window stays
// whole while the reader is up to a window behind.
constexpr std::size_t kMessageRing = 2 * std::size_t{kBigWindow};
// What a message channel may have queued for the server before its writer
// waits: enough to keep the loop busy between two of the writer's turns.
constexpr std::size_t kMessageOutCap = 1024 * 1024;
// How long Close lets the loop say goodbye before it shuts the socket down
// under a loop thread that libssh's blocking send holds.
constexpr auto kCloseGrace = std::chrono::seconds(1);
// Data sent to the server and not acknowledged for this long ends the
// connection in the kernel: the backstop for a peer that stops reading.
constexpr auto kUserTimeout = std::chrono::seconds(60);
// After a lost connection, how long local sockets may take to accept what
// the channel had delivered before they are closed.
constexpr auto kLinger = std::chrono::seconds(2);
// While libssh refuses writes with a window open (a key re-exchange), the
// loop looks again this often instead of spinning.
constexpr int kBlockedRetryMs = 5;

common::Error closedError() { return common::Error("SSH connection is closed"); }

}  // namespace

// One channel whose data the loop copies to and from a local socket.
struct Loop::Pipe {
  Loop* loop = nullptr;
  ssh_channel ch = nullptr;
  platform::UniqueFd local;
  ssh_channel_callbacks_struct callbacks{};
  std::vector<std::uint8_t> toLocal;  // read from the channel, not yet written
  std::size_t toLocalOff = 0;
  std::vector<std::uint8_t> toRemote;  // read locally, not yet taken by the window
  std::size_t toRemoteOff = 0;
  bool localEof = false;         // the local side sent end-of-data; channel EOF sent
  bool remoteEof = false;        // channel EOF received
  bool remoteClosed = false;     // channel close received
  bool channelBuffered = false;  // libssh holds channel data we have not taken
  bool windowWait = false;       // local reads paused until the window grows
  bool localShutWr = false;      // end-of-data passed on to the local side
  bool localGone = false;        // the local side closed after its end-of-data
  bool writeRefused = false;     // libssh took nothing with the window open
  bool bigWindow = false;         // data is read with kBigWindow reads, not taken by the callback
  bool failed = false;
  // A message channel instead of a local socket (then local is not open).
  std::shared_ptr<MessageChannel> msg;
  std::function<void()> onDone;
};

// A channel being opened.
struct Loop::Open {
  enum Kind { Stream, Forward, Subsystem, Messages } kind = Stream;
  ssh_channel ch = nullptr;
  std::string host;
  int port = 0;
  std::string subsystem;
  bool sessionOpened = false;  // Subsystem: the session channel is open
  platform::UniqueFd local;    // Forward: the caller's socket
  std::function<void()> onDone;
  std::shared_ptr<Completion<sshclient::Stream>> streamDone;
  std::shared_ptr<Completion<std::shared_ptr<MessageChannel>>> messagesDone;
  std::shared_ptr<Completion<void>> done;

  void Fail(const common::Error& e) {
    if (streamDone) streamDone->Set(e);
    if (messagesDone) messagesDone->Set(e);
    if (done) done->Set(e);
  }
};

Loop::Loop(SessionPtr session, platform::UniqueFd agentConn)
    : session_(std::move(session)), agentConn_(std::move(agentConn)) {}

Loop::~Loop() {
  (void)Close();
}

common::Status Loop::Start() {
  auto pair = platform::StreamPair();
  if (!pair) return common::Wrap(std::move(pair).error(), "create SSH loop");
  wakeRead_ = std::move(pair->first);
  wakeWrite_ = std::move(pair->second);
  if (auto s = platform::SetNonBlocking(wakeRead_.fd()); !s) return s;
  if (auto s = platform::SetNonBlocking(wakeWrite_.fd()); !s) return s;
  // Owned by the Loop from here on: see sessionSock_.
  sessionSock_ = platform::UniqueFd(platform::DupFd(FromLibsshSocket(ssh_get_fd(session_.get()))));
  if (!sessionSock_) return common::Error("create SSH loop: cannot duplicate the session socket");
  (void)platform::SetUserTimeout(sessionSock_.fd(), kUserTimeout);
  event_.reset(ssh_event_new());
  if (!event_ || ssh_event_add_session(event_.get(), session_.get()) != SSH_OK) {
    return common::Error("create SSH loop: libssh event");
  }
  ssh_set_counters(session_.get(), &socketCounter_, &counter_);
  thread_ = std::thread([this] {
    platform::NameThisThread("ssh-loop");
    run();
  });
  return common::Ok();
}

bool Loop::post(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  if (ended_) return false;
  commands_.push_back(std::move(fn));
  if (commands_.size() == 1 && wakeWrite_) {
    const std::uint8_t one = 1;
    (void)platform::WriteSome(wakeWrite_.fd(), {&one, 1});
  }
  return true;
}

// A message channel's nudge: the loop looks at every message channel each
// turn, so one byte on the wake-up socket is all it takes.
void Loop::wake() {
  std::lock_guard<std::mutex> g(mu_);
  if (ended_ || !wakeWrite_) return;
  const std::uint8_t one = 1;
  (void)platform::WriteSome(wakeWrite_.fd(), {&one, 1});
}

bool Loop::Ended() const {
  std::lock_guard<std::mutex> g(mu_);
  return ended_;
}

std::string Loop::sessionError() const {
  const char* e = session_ ? ssh_get_error(session_.get()) : nullptr;
  return e && *e ? e : "connection lost";
}

// The loop: poll the session socket, the wake-up socket and every pipe's
// local socket; run commands; let libssh process what arrived; move data.
void Loop::run() {
  int sessionFd = FromLibsshSocket(ssh_get_fd(session_.get()));
  pollFds_.push_back({wakeRead_.fd(), platform::kPollIn, 0});
  pollFds_.push_back({sessionFd, platform::kPollIn, 0});
  for (;;) {
    preparePoll();
    auto& fds = pollFds_;
    const auto& order = polled_;
    auto polled = platform::Poll(fds, pollTimeout());
    if (!polled) {
      end(common::Wrap(std::move(polled).error(), "SSH loop"));
      return;
    }
    if (fds[0].revents != 0) {
      std::array<std::uint8_t, 256> drain;
      while (platform::ReadSome(wakeRead_.fd(), drain).kind == platform::IoResult::Done) {
      }
      runCommands();
      if (stopping_) {
        end(std::nullopt);
        return;
      }
    }
    if (fds[1].revents != 0) serviceSession();
    if (!ssh_is_connected(session_.get())) {
      end(common::Error(sessionError()));
      return;
    }
    progressOpens();
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (fds[i + 2].revents != 0) servicePipe(*order[i], fds[i + 2].revents);
    }
    for (auto it = pipes_.begin(); it != pipes_.end();) {
      Pipe& p = **it;
      // A window adjust may have come in with the packets just processed:
      // bytes held back for it go out now, and the local side is read again.
      if (p.windowWait && !p.failed && ssh_channel_window_size(p.ch) > 0) {
        p.windowWait = false;
        p.writeRefused = false;
        flushToRemote(p);
      }
      if (p.msg) {
        serviceMessages(p);
      } else if (p.toLocalOff < p.toLocal.size()) {
        flushToLocal(p);
      }
      if (pipeFinished(p)) {
        closePipe(p, true);
        it = pipes_.erase(it);
        pipesChanged_ = true;
      } else {
        ++it;
      }
    }
    if (keepaliveInFlight_ && counter_.in_packets > keepaliveBaseline_) {
      keepaliveInFlight_ = false;
      for (auto& w : keepaliveWaiters_) w->Set(common::Ok());
      keepaliveWaiters_.clear();
    }
  }
}

// The poll set is kept between turns: entries are added and dropped only
// when pipes come and go, and each turn refreshes what every entry waits
// for from its pipe's flags.
void Loop::preparePoll() {
  if (pipesChanged_) {
    pipesChanged_ = false;
    polled_.clear();
    for (auto& p : pipes_) polled_.push_back(p.get());
    pollFds_.resize(2 + polled_.size());
  }
  short sessionEvents = platform::kPollIn;
  if (ssh_get_poll_flags(session_.get()) & SSH_WRITE_PENDING) sessionEvents |= platform::kPollOut;
  pollFds_[1].events = sessionEvents;
  pollFds_[0].revents = pollFds_[1].revents = 0;
  for (std::size_t i = 0; i < polled_.size(); ++i) pollFds_[i + 2] = pollEntry(*polled_[i]);
}

platform::PollFd Loop::pollEntry(const Pipe& p) {
  // A message channel has no descriptor: it is served every turn.
  if (p.msg) return {-1, 0, 0};
  short ev = 0;
  if (!p.localEof && !p.windowWait && !p.remoteClosed && p.toRemoteOff == p.toRemote.size()) {
    ev |= platform::kPollIn;
  }
  if (p.toLocalOff < p.toLocal.size() || (p.channelBuffered && !p.localShutWr)) ev |= platform::kPollOut;
  // poll reports a hang-up whatever was asked. A pipe that only waits for
  // the window is left out until the window opens, or a closed local peer
  // would wake every turn; after local end-of-data the hang-up is what
  // tells that the local side is gone.
  int fd = (ev == 0 && !p.localEof) ? -1 : p.local.fd();
  return {fd, ev, 0};
}

// A window adjust can be processed anywhere libssh reads packets, also while
// another pipe is being served after this one was looked at; polling without
// a limit then would never resume it. So the poll does not wait while a pipe
// that waits for the window could go on.
int Loop::pollTimeout() {
  int timeout = -1;
  for (const auto& p : pipes_) {
    // The same holds for channel data libssh took in while another pipe was
    // served: a message channel has no descriptor to wake the poll, so it
    // is ready while its ring has room (a full ring is woken by its reader).
    if (p->msg && p->channelBuffered && !p->failed && p->msg->Free() > 0) return 0;
    if (!p->windowWait || p->failed || ssh_channel_window_size(p->ch) == 0) continue;
    if (!p->writeRefused) return 0;
    timeout = kBlockedRetryMs;
  }
  return timeout;
}

void Loop::runCommands() {
  std::deque<std::function<void()>> cmds;
  {
    std::lock_guard<std::mutex> g(mu_);
    cmds.swap(commands_);
  }
  for (auto& c : cmds) c();
}

void Loop::serviceSession() {
  // libssh reads what arrived, runs the packet handlers (and our channel
  // callbacks) and flushes pending output. One round reads at most a few
  // kilobytes, so rounds repeat while the socket has more, up to a bound
  // that keeps the other descriptors served.
  for (int round = 0; round < kSessionRounds; ++round) {
    const std::uint64_t before = socketCounter_.in_bytes;
    if (ssh_event_dopoll(event_.get(), 0) != SSH_OK) break;
    if (!ssh_is_connected(session_.get())) break;
    // A round that read less than libssh's buffer found the socket drained:
    // another round would be one more poll that finds nothing, a system
    // call per small message. Data that comes later wakes the loop's poll.
    if (socketCounter_.in_bytes - before < kLibsshRead) break;
  }
}

void Loop::progressOpens() {
  for (auto it = opens_.begin(); it != opens_.end();) {
    Open& o = **it;
    int rc = SSH_ERROR;
    if (o.kind == Open::Subsystem || o.kind == Open::Messages) {
      if (!o.sessionOpened) {
        rc = ssh_channel_open_session(o.ch);
        if (rc == SSH_OK) o.sessionOpened = true;
      }
      if (o.sessionOpened) rc = ssh_channel_request_subsystem(o.ch, o.subsystem.c_str());
    } else {
      rc = ssh_channel_open_forward(o.ch, o.host.c_str(), o.port, "127.0.0.1", 0);
    }
    if (rc == SSH_AGAIN) {
      ++it;
      continue;
    }
    std::optional<common::Error> err;
    if (rc != SSH_OK) err = common::Error(sessionError());
    finishOpen(o, std::move(err));
    it = opens_.erase(it);
  }
}

// Hands an opened channel to its caller and, when the caller still wants it,
// to a pipe.
void Loop::finishOpen(Open& o, std::optional<common::Error> err) {
  auto fail = [&](common::Error e) {
    (void)o.local.Close();
    if (o.ch) {
      // Never opened: closing would send EOF for a channel the server does
      // not have, which it answers by dropping the connection.
      ssh_channel_free(o.ch);
      o.ch = nullptr;
    }
    o.Fail(e);
  };
  if (err) return fail(std::move(*err));

  auto pipe = std::make_unique<Pipe>();
  pipe->loop = this;
  pipe->ch = o.ch;
  o.ch = nullptr;
  pipe->onDone = std::move(o.onDone);
  pipe->bigWindow = o.kind == Open::Subsystem || o.kind == Open::Messages;
  if (o.kind == Open::Forward) {
    pipe->local = std::move(o.local);
  } else if (o.kind == Open::Messages) {
    pipe->msg = std::make_shared<MessageChannel>(kMessageRing, kMessageOutCap);
    pipe->msg->SetWake([this] { wake(); });
    if (!o.messagesDone->Set(pipe->msg)) {
      ssh_channel_close(pipe->ch);
      ssh_channel_free(pipe->ch);
      return;
    }
  } else {
    auto pair = platform::StreamPair();
    if (!pair) {
      ssh_channel_close(pipe->ch);
      ssh_channel_free(pipe->ch);
      if (o.streamDone) o.streamDone->Set(std::move(pair).error());
      return;
    }
    pipe->local = std::move(pair->first);
    if (!o.streamDone->Set(sshclient::Stream(std::move(pair->second)))) {
      // Abandoned by a cancelled caller: the late channel is closed at once.
      ssh_channel_close(pipe->ch);
      ssh_channel_free(pipe->ch);
      return;
    }
  }
  if (pipe->local) {
    if (auto s = platform::SetNonBlocking(pipe->local.fd()); !s) {
      if (o.done) o.done->Set(std::move(s).error());
      closePipe(*pipe, false);
      return;
    }
  }
  if (o.done && !o.done->Set(common::Ok())) {
    closePipe(*pipe, false);
    return;
  }
  ssh_callbacks_init(&pipe->callbacks);
  pipe->callbacks.userdata = pipe.get();
  pipe->callbacks.channel_data_function = &Loop::onChannelData;
  pipe->callbacks.channel_eof_function = &Loop::onChannelEof;
  pipe->callbacks.channel_close_function = &Loop::onChannelClose;
  ssh_set_channel_callbacks(pipe->ch, &pipe->callbacks);
  // Data may already wait in the channel's buffer from before the callbacks.
  pipe->channelBuffered = true;
  pipes_.push_back(std::move(pipe));
  pipesChanged_ = true;
}

int Loop::onChannelData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
  auto* p = static_cast<Pipe*>(user);
  if (isStderr) return static_cast<int>(len);
  if (p->failed) return static_cast<int>(len);
  if (p->bigWindow) {
    // Left in libssh's buffer for flushToLocal's window-growing read.
    p->channelBuffered = true;
    return 0;
  }
  // The packets of one poll round are gathered and written to the local
  // socket together after the round, one send for many packets. libssh hands
  // its buffered bytes over oldest first, so taking a prefix keeps the order.
  std::size_t pending = p->toLocal.size() - p->toLocalOff;
  if (pending >= kToLocalCap) {
    // What we leave stays in libssh's buffer and holds the window shut,
    // which is the backpressure towards the server.
    p->channelBuffered = true;
    return 0;
  }
  if (p->toLocalOff > 0) {
    p->toLocal.erase(p->toLocal.begin(), p->toLocal.begin() + static_cast<std::ptrdiff_t>(p->toLocalOff));
    p->toLocalOff = 0;
  }
  std::size_t take = std::min<std::size_t>(len, kToLocalCap - pending);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  p->toLocal.insert(p->toLocal.end(), bytes, bytes + take);
  if (take < len) p->channelBuffered = true;
  return static_cast<int>(take);
}

void Loop::onChannelEof(ssh_session, ssh_channel, void* user) { static_cast<Pipe*>(user)->remoteEof = true; }

void Loop::onChannelClose(ssh_session, ssh_channel, void* user) {
  auto* p = static_cast<Pipe*>(user);
  p->remoteClosed = true;
  p->remoteEof = true;
}


void Loop::servicePipe(Pipe& p, short revents) {
  if (revents & platform::kPollErr) {
    // A reset local socket can take nothing more and give nothing more.
    p.failed = true;
    return;
  }
  if (revents & (platform::kPollOut | platform::kPollHup)) flushToLocal(p);
  if (p.localEof) {
    // Both directions of the local socket are shut: nobody is left to
    // read what the channel may still send.
    if (revents & platform::kPollHup) p.localGone = true;
    return;
  }
  if (revents & (platform::kPollIn | platform::kPollHup)) readLocal(p);
}

void Loop::flushToLocal(Pipe& p) {
  while (!p.failed) {
    if (p.toLocalOff < p.toLocal.size()) {
      auto r = platform::WriteSome(p.local.fd(), std::span<const std::uint8_t>(p.toLocal).subspan(p.toLocalOff));
      if (r.kind == platform::IoResult::Failed) {
        p.failed = true;
        return;
      }
      if (r.kind == platform::IoResult::WouldBlock) return;
      p.toLocalOff += r.n;
      if (p.toLocalOff < p.toLocal.size()) return;
    }
    p.toLocal.clear();
    p.toLocalOff = 0;
    if (!p.channelBuffered) return;
    if (p.bigWindow) {
      if (!bigRead_) bigRead_.reset(new std::uint8_t[kBigWindow]);
      int n = ssh_channel_read_timeout(p.ch, bigRead_.get(), kBigWindow, 0, 0);
      if (n <= 0) {
        p.channelBuffered = false;
        return;
      }
      p.toLocal.assign(bigRead_.get(), bigRead_.get() + n);
      continue;
    }
    // With libssh's buffer empty this reads the socket and may run the data
    // callback, which then fills toLocal itself.
    int avail = ssh_channel_poll(p.ch, 0);
    if (p.toLocalOff < p.toLocal.size()) continue;
    if (avail <= 0) {
      p.channelBuffered = false;
      return;
    }
    std::array<std::uint8_t, kChunk> buf;
    int n = ssh_channel_read_nonblocking(p.ch, buf.data(),
                                         static_cast<uint32_t>(std::min<std::size_t>(static_cast<std::size_t>(avail), kChunk)), 0);
    if (n <= 0) {
      p.channelBuffered = false;
      return;
    }
    p.toLocal.assign(buf.begin(), buf.begin() + n);
  }
}

// Moves a message channel's bytes: what its writer queued goes to the
// channel as far as the window allows, and what libssh holds goes into the
// ring as far as it has room, with reads that grow the receive window to
// what the ring can take and no further.
void Loop::serviceMessages(Pipe& p) {
  if (p.failed || p.msg->ShutDown()) return;
  while (!p.remoteClosed) {
    std::span<const std::uint8_t> out = p.msg->Outgoing();
    if (out.empty()) break;
    uint32_t window = ssh_channel_window_size(p.ch);
    if (window == 0) {
      p.windowWait = true;
      break;
    }
    std::size_t n = std::min<std::size_t>(window, out.size());
    int w = ssh_channel_write(p.ch, out.data(), static_cast<uint32_t>(n));
    if (w < 0) {
      p.failed = true;
      return;
    }
    if (w == 0) {
      // Held back during a key re-exchange; see flushToRemote.
      p.windowWait = true;
      p.writeRefused = true;
      break;
    }
    p.msg->Sent(static_cast<std::size_t>(w));
  }
  while (p.channelBuffered) {
    const std::size_t free = p.msg->Free();
    if (free == 0) break;  // the reader wakes the loop once it made room
    // The count asked for is the window libssh offers the server, so it is
    // the whole window whenever the ring has room for it, also when that
    // room wraps around the ring's end: then the bytes go through the
    // loop's buffer, a copy that costs far less than a halved window.
    const std::size_t count = std::min<std::size_t>(free, kBigWindow);
    std::span<std::uint8_t> room = p.msg->FreeSpan();
    std::uint8_t* into = room.data();
    if (room.size() < count) {
      if (!bigRead_) bigRead_.reset(new std::uint8_t[kBigWindow]);
      into = bigRead_.get();
    }
    int n = ssh_channel_read_timeout(p.ch, into, static_cast<uint32_t>(count), 0, 0);
    if (n <= 0) {
      p.channelBuffered = false;
      break;
    }
    if (into == room.data()) {
      p.msg->Commit(static_cast<std::size_t>(n));
    } else {
      p.msg->Put({into, static_cast<std::size_t>(n)});
    }
  }
}

// Sends what waits in toRemote as far as the window allows; true when none
// is left.
bool Loop::flushToRemote(Pipe& p) {
  while (p.toRemoteOff < p.toRemote.size()) {
    uint32_t window = ssh_channel_window_size(p.ch);
    if (window == 0) {
      p.windowWait = true;
      return false;
    }
    std::size_t n = std::min<std::size_t>(window, p.toRemote.size() - p.toRemoteOff);
    int w = ssh_channel_write(p.ch, p.toRemote.data() + p.toRemoteOff, static_cast<uint32_t>(n));
    if (w < 0) {
      p.failed = true;
      return false;
    }
    if (w == 0) {
      // The window is open, yet libssh holds writes back while it
      // re-exchanges keys.
      p.windowWait = true;
      p.writeRefused = true;
      return false;
    }
    p.toRemoteOff += static_cast<std::size_t>(w);
  }
  p.toRemote.clear();
  p.toRemoteOff = 0;
  return true;
}

void Loop::readLocal(Pipe& p) {
  if (p.failed || p.localEof || p.remoteClosed) return;
  // Bytes that did not fit the window last time go first.
  if (!flushToRemote(p)) return;
  std::array<std::uint8_t, kChunk> buf;
  // Several reads per wake-up while the socket has more and the window is
  // open: one poll turn per 64 KiB made the turn's overhead the bulk of an
  // upload's cost. The budget keeps one busy pipe from starving the rest.
  for (std::size_t taken = 0; taken < kLocalReadBudget;) {
    uint32_t window = ssh_channel_window_size(p.ch);
    if (window == 0) {
      p.windowWait = true;
      return;
    }
    std::size_t want = std::min<std::size_t>(window, buf.size());
    auto r = platform::ReadSome(p.local.fd(), std::span<std::uint8_t>(buf.data(), want));
    switch (r.kind) {
      case platform::IoResult::WouldBlock:
        return;
      case platform::IoResult::Failed:
        p.failed = true;
        return;
      case platform::IoResult::Eof:
        p.localEof = true;
        ssh_channel_send_eof(p.ch);
        return;
      case platform::IoResult::Done:
        break;
    }
    int w = ssh_channel_write(p.ch, buf.data(), static_cast<uint32_t>(r.n));
    if (w < 0) {
      p.failed = true;
      return;
    }
    if (static_cast<std::size_t>(w) < r.n) {
      p.toRemote.assign(buf.begin() + w, buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      p.toRemoteOff = 0;
      p.windowWait = true;
      p.writeRefused = ssh_channel_window_size(p.ch) > 0;
      return;
    }
    // A short read drained the socket: asking again would only say so.
    if (r.n < want) return;
    taken += r.n;
  }
}

bool Loop::pipeFinished(Pipe& p) {
  if (p.failed || p.localGone) return true;
  if (p.msg) {
    // The reader has all there is once libssh holds nothing more; a channel
    // its user shut down is closed at once.
    if (p.msg->ShutDown()) return true;
    if (p.remoteEof && !p.channelBuffered) p.msg->End(std::nullopt);
    return p.remoteClosed && !p.channelBuffered;
  }
  bool drained = p.toLocalOff >= p.toLocal.size() && !p.channelBuffered;
  if (p.remoteEof && drained && !p.localShutWr) {
    // The far end sent end-of-data and all of it reached the local side.
    platform::ShutdownWrite(p.local.fd());
    p.localShutWr = true;
  }
  if (p.localShutWr && (p.remoteClosed || p.localEof)) return true;
  return false;
}

void Loop::closePipe(Pipe& p, bool notify) {
  (void)p.local.Close();
  if (p.msg) {
    std::optional<common::Error> err;
    if (p.failed) err = common::Error(sessionError());
    p.msg->End(std::move(err));
  }
  if (p.ch) {
    if (!p.remoteClosed && ssh_is_connected(session_.get())) ssh_channel_close(p.ch);
    ssh_remove_channel_callbacks(p.ch, &p.callbacks);
    ssh_channel_free(p.ch);
    p.ch = nullptr;
  }
  if (notify && p.onDone) {
    auto done = std::move(p.onDone);
    done();
  }
}

// The connection is over: fail what waits, pass end-of-data to every local
// side, free the session, and wake Wait().
void Loop::end(std::optional<common::Error> reason) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // A socket shut down on purpose reads as a library error: say why.
    if (broken_) {
      reason = broken_;
    } else if (closing_) {
      reason.reset();
    }
  }
  common::Error closed = reason ? *reason : closedError();
  for (auto& o : opens_) {
    if (o->ch) {
      ssh_channel_free(o->ch);
      o->ch = nullptr;
    }
    o->Fail(closed);
  }
  opens_.clear();
  std::list<std::unique_ptr<Pipe>> lingering;
  for (auto& p : pipes_) {
    // What the ring holds stays readable; then the reader sees why it ended.
    if (p->msg) p->msg->End(closed);
    if (reason && p->local && !p->failed && !p->localGone) {
      // Lost, not closed by us: what the channel delivered still goes to
      // the local side, then its end-of-data. libssh refuses reads of its
      // own channel buffer once the session has failed.
      ssh_remove_channel_callbacks(p->ch, &p->callbacks);
      ssh_channel_free(p->ch);
      p->ch = nullptr;
      p->channelBuffered = false;
      lingering.push_back(std::move(p));
      continue;
    }
    if (p->local) platform::ShutdownWrite(p->local.fd());
    closePipe(*p, true);
  }
  pipes_.clear();
  for (auto& w : keepaliveWaiters_) w->Set(closed);
  keepaliveWaiters_.clear();
  // A local close says goodbye; ssh_disconnect frees the session's channels,
  // so it comes after the pipes have let go of theirs.
  if (!reason) DisconnectSession(session_.get());
  event_.reset();
  session_.reset();
  std::deque<std::function<void()>> late;
  {
    std::lock_guard<std::mutex> g(mu_);
    ended_ = true;
    endReason_ = std::move(reason);
    late.swap(commands_);
  }
  // Commands posted after the last poll still hold completions: run them so
  // they find no session and answer at once.
  for (auto& c : late) c();
  endedCv_.notify_all();
  lingerLocal(std::move(lingering));
}

// Writes what each local socket is still owed, shuts its sending side, and
// reads until the local peer closes too (closing with unread input would
// reset the connection and could destroy what was just sent). Bounded by
// kLinger; whatever is left then is closed.
void Loop::lingerLocal(std::list<std::unique_ptr<Pipe>> pipes) {
  const auto until = common::Clock::now() + kLinger;
  auto owed = [](const Pipe& p) { return p.toLocalOff < p.toLocal.size(); };
  std::vector<platform::PollFd> fds;
  while (!pipes.empty()) {
    fds.clear();
    for (auto& p : pipes) {
      if (!owed(*p) && !p->localShutWr) {
        platform::ShutdownWrite(p->local.fd());
        p->localShutWr = true;
      }
      fds.push_back({p->local.fd(), owed(*p) ? platform::kPollOut : platform::kPollIn, 0});
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - common::Clock::now()).count();
    if (left <= 0) break;
    if (!platform::Poll(fds, static_cast<int>(left))) break;
    std::size_t i = 0;
    for (auto it = pipes.begin(); it != pipes.end(); ++i) {
      Pipe& p = **it;
      bool done = false;
      if (fds[i].revents != 0) {
        if (owed(p)) {
          flushToLocal(p);
          done = p.failed;
        } else {
          std::array<std::uint8_t, 16 * 1024> discard;
          auto r = platform::ReadSome(p.local.fd(), discard);
          done = r.kind == platform::IoResult::Eof || r.kind == platform::IoResult::Failed;
        }
      }
      if (done) {
        closePipe(p, true);
        it = pipes.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : pipes) closePipe(*p, true);
}

// Shuts the session socket down from any thread: a loop thread blocked in
// send() returns, libssh sees the socket fail, and the loop ends.
void Loop::breakLink(std::optional<common::Error> reason) {
  std::lock_guard<std::mutex> g(mu_);
  if (ended_ || !sessionSock_) return;
  if (reason && !broken_) broken_ = std::move(reason);
  platform::ShutdownBoth(sessionSock_.fd());
}

// Hands an open request to the loop; the loop answers through the request's
// completion.
bool Loop::submit(std::unique_ptr<Open> open) {
  auto* raw = open.release();
  bool posted = post([this, raw] {
    std::unique_ptr<Open> o(raw);
    common::Error failure = closedError();
    if (session_) {
      o->ch = ssh_channel_new(session_.get());
      if (o->ch) {
        opens_.push_back(std::move(o));
        progressOpens();
        return;
      }
      failure = common::Error(sessionError());
    }
    (void)o->local.Close();
    o->Fail(failure);
  });
  if (!posted) delete raw;
  return posted;
}

common::Result<Stream> Loop::OpenStream(const common::Token& token, const std::string& host, long long port) {
  auto open = std::make_unique<Open>();
  open->kind = Open::Stream;
  open->host = host;
  open->port = static_cast<int>(port);
  auto done = open->streamDone = std::make_shared<Completion<Stream>>();
  if (!submit(std::move(open))) return closedError();
  return done->Wait(token);
}

common::Result<Stream> Loop::OpenSubsystem(const common::Token& token, const std::string& name) {
  auto open = std::make_unique<Open>();
  open->kind = Open::Subsystem;
  open->subsystem = name;
  auto done = open->streamDone = std::make_shared<Completion<Stream>>();
  if (!submit(std::move(open))) return closedError();
  return done->Wait(token);
}

common::Result<std::shared_ptr<MessageChannel>> Loop::OpenMessageChannel(const common::Token& token,
                                                                       const std::string& name) {
  auto open = std::make_unique<Open>();
  open->kind = Open::Messages;
  open->subsystem = name;
  auto done = open->messagesDone = std::make_shared<Completion<std::shared_ptr<MessageChannel>>>();
  if (!submit(std::move(open))) return closedError();
  return done->Wait(token);
}

common::Status Loop::Forward(const common::Token& token, const std::string& host, long long port,
                             platform::UniqueFd local, std::function<void()> onDone) {
  auto open = std::make_unique<Open>();
  open->kind = Open::Forward;
  open->host = host;
  open->port = static_cast<int>(port);
  open->local = std::move(local);
  open->onDone = std::move(onDone);
  auto done = open->done = std::make_shared<Completion<void>>();
  if (!submit(std::move(open))) return closedError();
  return done->Wait(token);
}

common::Status Loop::KeepAlive(std::chrono::milliseconds limit) {
  auto done = std::make_shared<Completion<void>>();
  bool posted = post([this, done] {
    if (!session_) {
      done->Set(closedError());
      return;
    }
    if (!keepaliveInFlight_) {
      keepaliveBaseline_ = counter_.in_packets;
      // libssh keeps the state of the last global request; a call that finds
      // an old answer consumes it without sending, so send again then.
      std::uint64_t sent = counter_.out_packets;
      ssh_send_keepalive(session_.get());
      if (counter_.out_packets == sent) ssh_send_keepalive(session_.get());
      keepaliveInFlight_ = true;
    }
    keepaliveWaiters_.push_back(done);
  });
  if (!posted) return closedError();
  auto r = done->WaitFor(limit, common::Error("SSH keepalive timed out"));
  // The server is as good as gone; the loop thread may even be stuck
  // sending to it. Breaking the socket ends the connection within moments.
  if (!r && !Ended()) breakLink(r.error());
  return r;
}

common::Status Loop::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  endedCv_.wait(lk, [&] { return ended_; });
  if (endReason_) return *endReason_;
  return common::Ok();
}

common::Status Loop::Close() {
  return closer_.Run([&]() -> common::Status {
    closing_ = true;
    if (thread_.joinable()) {
      bool posted = post([this] { stopping_ = true; });
      (void)posted;
      if (thread_.get_id() == std::this_thread::get_id()) {
        // Called from the loop itself (a callback): the loop ends after this
        // command round; the owner's destructor joins.
        thread_.detach();
      } else {
        bool ended = false;
        {
          std::unique_lock<std::mutex> lk(mu_);
          ended = endedCv_.wait_for(lk, kCloseGrace, [&] { return ended_; });
        }
        if (!ended) breakLink(std::nullopt);
        thread_.join();
        std::lock_guard<std::mutex> g(mu_);
        (void)sessionSock_.Close();
      }
    } else {
      std::lock_guard<std::mutex> g(mu_);
      ended_ = true;
      session_.reset();
    }
    endedCv_.notify_all();
    (void)agentConn_.Close();
    return common::Ok();
  });
}

}  // namespace sshclient
