// Session is the request engine under Client, File, Reader and Writer: it
// numbers requests, sends them one whole packet at a time, and matches the
// replies a reader thread takes off the transport to the callers waiting on
// them. Callers on any number of threads submit requests and wait for their
// replies with a cancellation token; many may be in flight at once.
//
// Owner: the Session owns the transport and the reader thread, which it
// starts after the version exchange and joins in Close. Only the reader
// thread receives; senders take turns through a token-aware send slot, and
// the reader never sends, so a peer that stops reading can block a sender
// but never the reader. Lock: mu_ guards everything below it in the class,
// each waiting call's state included; it is never held across a send or a
// receive.
#pragma once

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

// The reply type a request expects besides STATUS, which any request may get.
enum class Expect : std::uint8_t {
  Status = fxp::Status,
  Handle = fxp::Handle,
  Data = fxp::Data,
  Name = fxp::Name,
  Attrs = fxp::Attrs,
  ExtendedReply = fxp::ExtendedReply,
};

// The requests of one open handle, which one close ends together: closing
// fails those in flight at once and refuses later ones before they are sent,
// so no request for the handle can follow its CLOSE onto the wire (OpenSSH
// reuses handle numbers, and a late WRITE could land in another file).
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

  // Sends a request; the call to Await. The token bounds only the wait for
  // the send slot: once a packet has started it goes out whole.
  common::Result<CallPtr> Submit(const common::Token& token, Encoder request, Expect expect,
                                 const std::shared_ptr<Group>& group = nullptr);
  // The reply (a STATUS or the expected type) or the failure that ended the
  // call. A token that ends the wait abandons the call: its reply is dropped
  // when it comes (a handle in it is closed with a later request).
  common::Result<Reply> Await(const common::Token& token, const CallPtr& call);
  // True when Await would not block.
  bool Ready(const CallPtr& call) const;
  // Submit and Await.
  common::Result<Reply> Request(const common::Token& token, Encoder request, Expect expect,
                                const std::shared_ptr<Group>& group = nullptr);

  std::shared_ptr<Group> NewGroup() { return std::make_shared<Group>(); }
  // Fails the group's calls with err, now and later.
  void CloseGroup(const std::shared_ptr<Group>& group, const common::Error& err);
  // Sends CLOSE for the handle ahead of the next request, reply unread: for
  // handles whose owner is gone and cannot wait.
  void CloseLater(std::string handle);

  // Fails every call in progress and later with "SFTP session is closed",
  // ends the transport and joins the reader. The first call's result; later
  // ones succeed.
  common::Status Close();
  bool Closed() const;

  const Version& ServerVersion() const { return version_; }
  bool HasExtension(std::string_view name) const;
  const Options& options() const { return options_; }
  // Bytes per READ and WRITE request: the server's limits, else 32 KiB.
  std::uint32_t ReadSize() const { return readSize_; }
  std::uint32_t WriteSize() const { return writeSize_; }

 private:
  explicit Session(std::unique_ptr<Transport> transport, Options options);
  void readLoop();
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
