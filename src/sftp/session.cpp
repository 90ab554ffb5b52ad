#include "sftp/session.h"

#include <algorithm>

#include "platform/thread_name.h"
#include "sftp/status.h"

namespace sftp {

namespace {

common::Error closedError() { return MakeStatusError(fx::NoConnection, "SFTP session is closed"); }

const char* typeName(std::uint8_t type) {
  switch (type) {
    case fxp::Status: return "STATUS";
    case fxp::Handle: return "HANDLE";
    case fxp::Data: return "DATA";
    case fxp::Name: return "NAME";
    case fxp::Attrs: return "ATTRS";
    case fxp::ExtendedReply: return "EXTENDED_REPLY";
    default: return "unknown";
  }
}

// A request size from a server limit: 0 means the server names none.
std::uint32_t ioSize(std::uint64_t limit, std::uint64_t packetRoom) {
  std::uint64_t size = limit == 0 ? kDefaultIoSize : std::min<std::uint64_t>(limit, kMaxIoSize);
  size = std::min(size, packetRoom);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(size, 1));
}

}  // namespace

Session::Session(std::unique_ptr<Transport> transport, Options options)
    : transport_(std::move(transport)), options_(options) {}

Session::~Session() { (void)Close(); }

common::Result<std::shared_ptr<Session>> Session::Start(const common::Token& token,
                                                         std::unique_ptr<Transport> transport, Options options) {
  std::shared_ptr<Session> s(new Session(std::move(transport), options));
  if (auto e = token.Err()) return *e;
  s->progressAt_ = common::Clock::now();
  // The reader takes the VERSION answer too, so that this wait, like every
  // other, ends with the token; the watchdog counts the version exchange as
  // a request waiting, so a server that never answers INIT is given up
  // after the stall limit as any other.
  s->reader_ = std::thread([raw = s.get()] {
    platform::NameThisThread("sftp-reader");
    raw->readLoop();
  });
  s->watchdog_ = std::thread([raw = s.get()] {
    platform::NameThisThread("sftp-watchdog");
    raw->watch();
  });
  {
    common::Status sent = s->transport_->Send(token, Encoder(fxp::Init).Finish(kVersion));
    if (!sent) {
      if (token.Done()) return std::move(sent).error();
      s->fail(sent.error());
    }
    std::unique_lock<std::mutex> lk(s->mu_);
    common::Status waited = common::Wait(token, lk, s->versionCv_, [&] { return s->versionKnown_ || s->broken_; });
    if (!waited) return std::move(waited).error();
    if (!s->versionKnown_) return common::Wrap(*s->broken_, "SFTP version exchange");
  }
  if (s->version_.version < kVersion) {
    return common::Error("SFTP server speaks protocol version " + std::to_string(s->version_.version) + ", not 3");
  }
  if (auto l = s->learnLimits(token); !l) return std::move(l).error();
  return s;
}

common::Status Session::learnLimits(const common::Token& token) {
  std::uint64_t packetRoom = kMaxIoSize;
  Limits limits;
  if (HasExtension("limits@openssh.com")) {
    Encoder e(fxp::Extended);
    e.String(std::string_view("limits@openssh.com"));
    auto r = Request(token, std::move(e), Expect::ExtendedReply);
    if (!r) return common::Wrap(std::move(r).error(), "SFTP limits");
    if (r->type == fxp::Status) return common::Wrap(MakeStatusError(r->code, r->message), "SFTP limits");
    auto l = ParseLimits(r->Data());
    if (!l) return common::Wrap(std::move(l).error(), "SFTP limits");
    limits = *l;
    // A WRITE carries about 1 KiB of header and handle beside its data.
    if (limits.maxPacket != 0) packetRoom = limits.maxPacket > 1024 ? limits.maxPacket - 1024 : 1;
  }
  readSize_ = ioSize(limits.maxRead, kMaxIoSize);
  writeSize_ = ioSize(limits.maxWrite, packetRoom);
  return common::Ok();
}

bool Session::HasExtension(std::string_view name) const {
  return std::any_of(version_.extensions.begin(), version_.extensions.end(),
                     [&](const auto& e) { return e.first == name; });
}

void Session::readLoop() {
  {
    auto body = transport_->Receive();
    if (!body) {
      fail(std::move(body).error());
      return;
    }
    auto v = ParseVersion(*body);
    if (!v) {
      fail(std::move(v).error());
      return;
    }
    std::lock_guard<std::mutex> g(mu_);
    version_ = std::move(*v);
    versionKnown_ = true;
    versionCv_.notify_all();
  }
  for (;;) {
    auto body = transport_->Receive();
    if (!body) {
      fail(std::move(body).error());
      return;
    }
    auto reply = ParseReply(std::move(*body));
    if (!reply) {
      fail(std::move(reply).error());
      return;
    }
    deliver(std::move(*reply));
    {
      std::lock_guard<std::mutex> g(mu_);
      if (broken_) return;
    }
  }
}

void Session::deliver(Reply reply) {
  std::unique_lock<std::mutex> lk(mu_);
  progressAt_ = common::Clock::now();
  auto it = calls_.find(reply.id);
  if (it == calls_.end()) {
    lk.unlock();
    // Without the id the pairing of every later reply is in doubt.
    fail(MakeProtocolError("reply for unknown request id " + std::to_string(reply.id)));
    return;
  }
  CallPtr call = std::move(it->second);
  calls_.erase(it);
  if (call->abandoned || call->done) {
    if (reply.type == fxp::Handle) orphans_.push_back(std::move(reply.handle));
    return;
  }
  auto want = static_cast<std::uint8_t>(call->expect);
  if (reply.type != fxp::Status && reply.type != want) {
    call->result = MakeProtocolError(std::string(typeName(reply.type)) + " reply to a request expecting " +
                                     typeName(want));
  } else {
    call->result = std::move(reply);
  }
  call->done = true;
  call->cv.notify_all();
}

void Session::fail(const common::Error& err) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (broken_) return;
    broken_ = err;
    for (auto& [id, call] : calls_) {
      if (!call->done) {
        call->done = true;
        call->result = err;
        call->cv.notify_all();
      }
    }
    calls_.clear();
  }
  sendCv_.notify_all();
  versionCv_.notify_all();
  failCv_.notify_all();
  transport_->Shutdown();
}

void Session::watch() {
  using namespace std::chrono_literals;
  // Often enough that a stall shows within a small part of the limit, and a
  // stuck send soon after kCancelGrace.
  const auto tick = std::clamp<common::Clock::duration>(options_.stallLimit / 8, 10ms, 250ms);
  std::unique_lock<std::mutex> lk(mu_);
  std::uint64_t seen = transport_->Moved();
  while (!broken_) {
    failCv_.wait_for(lk, tick, [&] { return broken_.has_value(); });
    if (broken_) return;
    const auto now = common::Clock::now();
    if (std::uint64_t moved = transport_->Moved(); moved != seen) {
      seen = moved;
      progressAt_ = now;
    }
    if (calls_.empty() && !sending_ && versionKnown_) {
      // Idle: the clock starts again with the next request.
      progressAt_ = now;
      abandonedAt_.reset();
      continue;
    }
    if (sending_ && sendToken_ != nullptr && sendToken_->Done() && !abandonedAt_) abandonedAt_ = now;
    bool stalled = now - progressAt_ >= options_.stallLimit;
    bool stuckAfterCancel = sending_ && abandonedAt_ && now - std::max(progressAt_, *abandonedAt_) >= kCancelGrace;
    if (stalled || stuckAfterCancel) {
      lk.unlock();
      fail(MakeStalledError());
      return;
    }
  }
}

std::optional<common::Error> Session::WaitFailed(const common::Token& token) {
  std::unique_lock<std::mutex> lk(mu_);
  common::Status waited = common::Wait(token, lk, failCv_, [&] { return broken_.has_value(); });
  if (!waited) return std::nullopt;
  return *broken_;
}

common::Result<Session::CallPtr> Session::Submit(const common::Token& token, Encoder request, Expect expect,
                                                  const std::shared_ptr<Group>& group) {
  auto call = std::make_shared<Call>();
  call->expect = expect;
  call->group = group;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (broken_) return *broken_;
    if (group && group->closed) return *group->err;
    // Ids wrap after 2^32 requests; one still waiting keeps its number.
    while (calls_.count(nextId_) != 0) ++nextId_;
    call->id = nextId_++;
    calls_.emplace(call->id, call);
  }
  std::vector<std::uint8_t> packet = std::move(request).Finish(call->id);
  if (auto s = send(token, call, packet); !s) return std::move(s).error();
  return call;
}

common::Status Session::send(const common::Token& token, const CallPtr& call,
                             const std::vector<std::uint8_t>& packet) {
  struct Orphan {
    std::uint32_t id;
    std::string handle;
    std::vector<std::uint8_t> packet;
  };
  std::vector<Orphan> closes;
  {
    std::unique_lock<std::mutex> lk(mu_);
    // common::Wait lets go of the mutex for a moment before it returns, so
    // another sender may have taken the slot by then: look again.
    common::Status waited = common::Ok();
    do {
      waited = common::Wait(token, lk, sendCv_, [&] { return !sending_ || broken_; });
    } while (waited && sending_ && !broken_);
    // Nothing of this packet went out: forget the call.
    auto drop = [&] {
      if (calls_.erase(call->id) != 0) call->done = true;
    };
    if (broken_) {
      drop();
      return *broken_;
    }
    if (!waited) {
      drop();
      // A caller that gives up behind a stuck send starts the grace after
      // which the watchdog frees the send by closing the session.
      if (sending_) abandonedAt_ = common::Clock::now();
      return waited;
    }
    // A group closed while we waited for the slot: its CLOSE may be on the
    // wire already, so this request must not follow it.
    if (call->group && call->group->closed) {
      drop();
      return *call->group->err;
    }
    sending_ = true;
    sendToken_ = &token;
    for (auto& handle : orphans_) {
      auto orphan = std::make_shared<Call>();
      orphan->abandoned = true;
      while (calls_.count(nextId_) != 0) ++nextId_;
      orphan->id = nextId_++;
      calls_.emplace(orphan->id, orphan);
      Encoder e(fxp::Close);
      e.String(std::string_view(handle));
      closes.push_back(Orphan{orphan->id, std::move(handle), std::move(e).Finish(orphan->id)});
    }
    orphans_.clear();
  }
  common::Status sent = common::Ok();
  std::size_t closed = 0;
  for (; closed < closes.size(); ++closed) {
    sent = transport_->Send(token, closes[closed].packet);
    if (!sent) break;
  }
  if (sent) sent = transport_->Send(token, packet);
  {
    std::lock_guard<std::mutex> g(mu_);
    sending_ = false;
    sendToken_ = nullptr;
    // A whole packet went out: whoever gave up behind it was not held by a
    // stuck send after all, and a later send gets its own grace.
    if (sent) abandonedAt_.reset();
    if (!sent && common::IsCancellation(sent.error()) && !broken_) {
      // The caller gave up before the first byte of a packet: the stream
      // is whole. The CLOSEs not sent wait for the next request, and the
      // call is forgotten.
      for (std::size_t i = closed; i < closes.size(); ++i) {
        calls_.erase(closes[i].id);
        orphans_.push_back(std::move(closes[i].handle));
      }
      if (calls_.erase(call->id) != 0) call->done = true;
      abandonedAt_ = common::Clock::now();
    }
  }
  sendCv_.notify_all();
  if (!sent) {
    if (common::IsCancellation(sent.error())) {
      std::lock_guard<std::mutex> g(mu_);
      if (!broken_) return sent;
    }
    fail(sent.error());
    std::lock_guard<std::mutex> g(mu_);
    return *broken_;
  }
  return common::Ok();
}

common::Result<Reply> Session::Await(const common::Token& token, const CallPtr& call) {
  std::unique_lock<std::mutex> lk(mu_);
  common::Status waited = common::Wait(token, lk, call->cv, [&] { return call->done; });
  // common::Wait lets go of the mutex for a moment before it returns, so a
  // reply may have come after the token ended: it is the caller's then,
  // rather than a handle left behind in a call nobody looks at again.
  if (!waited && !call->done) {
    // Giving up on a reply frees nothing stuck: only the stall limit
    // judges a server that answers slowly.
    call->abandoned = true;
    return std::move(waited).error();
  }
  if (!call->result) return common::Error("SFTP reply already taken");
  common::Result<Reply> r = std::move(*call->result);
  call->result.reset();
  return r;
}

void Session::Drop(const CallPtr& call) {
  std::lock_guard<std::mutex> g(mu_);
  if (!call->done) {
    // deliver closes a handle in the reply when it comes.
    call->abandoned = true;
    return;
  }
  if (call->result && call->result->ok() && (*call->result)->type == fxp::Handle && !broken_) {
    orphans_.push_back(std::move((*call->result)->handle));
  }
  call->result.reset();
}

bool Session::Ready(const CallPtr& call) const {
  std::lock_guard<std::mutex> g(mu_);
  return call->done;
}

common::Result<Reply> Session::Request(const common::Token& token, Encoder request, Expect expect,
                                       const std::shared_ptr<Group>& group) {
  auto call = Submit(token, std::move(request), expect, group);
  if (!call) return std::move(call).error();
  return Await(token, *call);
}

void Session::CloseGroup(const std::shared_ptr<Group>& group, const common::Error& err) {
  std::lock_guard<std::mutex> g(mu_);
  if (group->closed) return;
  group->closed = true;
  group->err = err;
  // The calls stay in the table, done, so that their replies are dropped
  // quietly when they come.
  for (auto& [id, call] : calls_) {
    if (call->group == group && !call->done) {
      call->done = true;
      call->result = err;
      call->cv.notify_all();
    }
  }
}

void Session::SealGroup(const std::shared_ptr<Group>& group, const common::Error& err) {
  std::lock_guard<std::mutex> g(mu_);
  if (group->closed) return;
  group->closed = true;
  group->err = err;
}

void Session::CloseLater(std::string handle) {
  std::lock_guard<std::mutex> g(mu_);
  if (!broken_) orphans_.push_back(std::move(handle));
}

common::Status Session::Close() {
  return closeOnce_.Run([&]() -> common::Status {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    fail(closedError());
    if (reader_.joinable()) reader_.join();
    if (watchdog_.joinable()) watchdog_.join();
    return common::Ok();
  });
}

bool Session::Closed() const {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

}  // namespace sftp
