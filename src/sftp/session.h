// Session is the request engine under Client, File, Reader and Writer: it
// numbers requests, sends them one whole packet at a time, and matches the
// replies a reader thread takes off the transport to the callers waiting on
// them. Callers on any number of threads submit requests and wait for their
// replies with a cancellation token; many may be in flight at once.
//
// Owner: the Session owns the transport, the reader thread and the watchdog
// thread; it starts both before the version exchange and joins them in
// Close. Only the reader thread receives; senders take turns through a
// token-aware send slot, and the reader never sends, so a peer that stops
// reading can block a sender but never the reader. The watchdog gives the
// session up ("the server stopped answering") when requests wait and
// nothing moves for Options::stallLimit, or when a caller gave up and a
// send still cannot get its bytes out kCancelGrace later: shutting the
// transport down is the only thing that frees a send stuck mid-packet.
// Lock: mu_ guards everything below it in the class, each waiting call's
// state included; it is never held across a send or a receive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/cancel.h"
#include "common/once.h"
#include "common/result.h"
#include "sftp/options.h"
#include "sftp/protocol.h"
#include "sftp/reply.h"
#include "sftp/transport.h"

namespace sftp {

// How long a send may stay stuck after a caller gave up a request before
// the session is closed: Cancel must end a transfer within about 2 s
// whatever the server does, and a packet cut short would corrupt the
// stream, so closing the session is what frees such a send.
inline constexpr std::chrono::milliseconds kCancelGrace{2000};

// The reply type a request expects besides STATUS, which any request may get.
enum class Expect : std::uint8_t {
  Status = fxp::Status,
  Handle = fxp::Handle,
  Data = fxp::Data,
  Name = fxp::Name,
  Attrs = fxp::Attrs,
  ExtendedReply = fxp::ExtendedReply,
};

// The requests of one open handle, which one close ends together. Closing
// the group fails those in flight at once (a cancel breaking a blocked read
// or write); sealing it lets those already sent be answered (an orderly
// CLOSE sent right behind them). Either way later ones are refused before
// they are sent, so no request for the handle can follow its CLOSE onto the
// wire (OpenSSH reuses handle numbers, and a late WRITE could land in
// another file).
struct Group {
  bool closed = false;  // guarded by the session's mutex
  std::optional<common::Error> err;
};

class Session {
 public:
  struct Call;
  using CallPtr = std::shared_ptr<Call>;

  // INIT and VERSION over the transport, then the reader thread, then the
  // server's limits when it offers them.
  static common::Result<std::shared_ptr<Session>> Start(const common::Token& token,
                                                        std::unique_ptr<Transport> transport, Options options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends a request; the call to Await. The token bounds the wait for the
  // send slot and for room before the first byte: once a packet has started
  // it goes out whole, or the watchdog closes the session.
  common::Result<CallPtr> Submit(const common::Token& token, Encoder request, Expect expect,
                                 const std::shared_ptr<Group>& group = nullptr);
  // The reply (a STATUS or the expected type) or the failure that ended the
  // call, once. A token that ends the wait before the reply has come
  // abandons the call as Drop does.
  common::Result<Reply> Await(const common::Token& token, const CallPtr& call);
  // Nobody will Await the call: its reply is discarded when it comes, or
  // now if it has come, and a handle in it is closed with the session's
  // next request, so an OPEN whose answer is never taken leaves nothing
  // open on the server.
  void Drop(const CallPtr& call);
  // True when Await would not block.
  bool Ready(const CallPtr& call) const;
  // Submit and Await.
  common::Result<Reply> Request(const common::Token& token, Encoder request, Expect expect,
                                const std::shared_ptr<Group>& group = nullptr);

  std::shared_ptr<Group> NewGroup() { return std::make_shared<Group>(); }
  // Fails the group's calls with err, now and later.
  void CloseGroup(const std::shared_ptr<Group>& group, const common::Error& err);
  // Fails the group's later calls with err; those already sent keep their
  // answers.
  void SealGroup(const std::shared_ptr<Group>& group, const common::Error& err);
  // Sends CLOSE for the handle ahead of the next request, reply unread: for
  // handles whose owner is gone and cannot wait.
  void CloseLater(std::string handle);

  // Fails every call in progress and later with "SFTP session is closed",
  // ends the transport and joins the reader. The first call's result; later
  // ones succeed.
  common::Status Close();
  bool Closed() const;
  // Blocks until the session has failed (a lost channel, a stall, a bad
  // reply, or Close) and returns why; nothing when the token ends first.
  std::optional<common::Error> WaitFailed(const common::Token& token);

  const Version& ServerVersion() const { return version_; }
  bool HasExtension(std::string_view name) const;
  const Options& options() const { return options_; }
  // Bytes per READ and WRITE request: the server's limits, else 32 KiB.
  std::uint32_t ReadSize() const { return readSize_; }
  std::uint32_t WriteSize() const { return writeSize_; }

 private:
  explicit Session(std::unique_ptr<Transport> transport, Options options);
  void readLoop();
  void watch();
  void deliver(Reply reply);
  void fail(const common::Error& err);
  common::Status send(const common::Token& token, const CallPtr& call, const std::vector<std::uint8_t>& packet);
  common::Status learnLimits(const common::Token& token);

  std::unique_ptr<Transport> transport_;
  Options options_;
  // Written once by the reader before Start returns, read-only after.
  Version version_;
  std::uint32_t readSize_ = kDefaultIoSize, writeSize_ = kDefaultIoSize;
  std::thread reader_;
  std::thread watchdog_;
  common::OnceCloser closeOnce_;

  mutable std::mutex mu_;
  std::unordered_map<std::uint32_t, CallPtr> calls_;
  std::uint32_t nextId_ = 1;
  bool sending_ = false;
  std::condition_variable sendCv_;
  std::vector<std::string> orphans_;
  std::optional<common::Error> broken_;
  bool closed_ = false;
  bool versionKnown_ = false;
  std::condition_variable versionCv_;
  // Wakes WaitFailed and the watchdog when the session fails.
  std::condition_variable failCv_;
  // When something last moved, or when the session was last idle.
  std::chrono::steady_clock::time_point progressAt_;
  // When a caller gave up behind (or during) a send that has not finished
  // since; cleared by a finished send and when the session is idle.
  std::optional<std::chrono::steady_clock::time_point> abandonedAt_;
  // The token of the caller holding the send slot, while it sends.
  const common::Token* sendToken_ = nullptr;
};

struct Session::Call {
  std::uint32_t id = 0;
  Expect expect = Expect::Status;
  std::shared_ptr<Group> group;
  // The caller stopped waiting (or never will): the reply is dropped.
  bool abandoned = false;
  bool done = false;
  std::optional<common::Result<Reply>> result;
  std::condition_variable cv;
};

}  // namespace sftp
