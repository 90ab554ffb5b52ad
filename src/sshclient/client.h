// Client is one authenticated SSH connection. Threading: the connection's
// libssh session, and every channel made from it, belong to one I/O thread
// that the Client starts and joins; it runs a poll loop over the session
// socket, a wake-up socket and the local ends of forwarded streams. Every
// public operation may be called from any thread: it posts a command to the
// loop and waits for the answer, cut short by a cancellation token where the
// operation takes one. See docs/threading.md.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/cancel.h"
#include "common/result.h"
#include "platform/fd.h"
#include "sshclient/config.h"
#include "sshclient/message_channel.h"
#include "sshclient/stream.h"

namespace sshclient {

class Loop;

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A stream to host:port as reached from the SSH server ("direct-tcpip").
  common::Result<Stream> DialTCP(const common::Token& token, const std::string& host, long long port);
  // Success when such a stream could be opened; it is closed at once.
  common::Status Probe(const common::Token& token, const std::string& host, long long port);
  // Opens a "direct-tcpip" channel to host:port and hands the connected local
  // socket to the I/O loop, which copies both ways, passes half-closes on and
  // closes the socket when both directions are done or either fails. onDone
  // runs once on the I/O thread after the socket is closed; it must not block
  // or call back into this Client. On failure the socket is closed before
  // returning and onDone does not run.
  common::Status Forward(const common::Token& token, const std::string& host, long long port,
                         platform::UniqueFd local, std::function<void()> onDone);
  // A "session" channel running the named subsystem (for example "sftp").
  common::Result<Stream> OpenSubsystem(const common::Token& token, const std::string& name);
  // The same channel handed over in memory (see message_channel.h): for a
  // subsystem that speaks in whole messages, such as "sftp".
  common::Result<std::shared_ptr<MessageChannel>> OpenMessageChannel(const common::Token& token,
                                                                     const std::string& name);
  // Sends "keepalive@openssh.com" with want-reply; success once anything
  // arrives from the server afterwards, "SSH keepalive timed out" after
  // limit (which also breaks the link).
  common::Status KeepAlive(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Blocks until the connection ends; the reason the library gives.
  common::Status Wait();
  // Closes the connection, every channel, and the agent socket, then the
  // jump host's connection it ran through, if any. The first call returns
  // the result; later and concurrent calls return success.
  common::Status Close();
  // True once the connection has ended (closed or lost).
  bool Ended() const;

 private:
  friend common::Result<std::shared_ptr<Client>> Dial(const common::Token& token, const Config& config);
  Client(std::shared_ptr<Loop> loop, std::shared_ptr<Client> via) : via_(std::move(via)), loop_(std::move(loop)) {}
  // The jump host's connection that carries this one; declared first so
  // that it goes last, after this connection has said goodbye through it.
  std::shared_ptr<Client> via_;
  std::shared_ptr<Loop> loop_;
};

// Opens an authenticated connection: TCP connect (or, with a Jump, the jump
// host's connection and a channel through it), key exchange, the host-key
// check, then the one authentication method of the config, all within the
// config's time limit (or the token's deadline when sooner); each jump host
// has its own. Cancelling the token ends the dial at once, at any step, with
// the token's error. A jump host's failure carries a JumpHostError.
common::Result<std::shared_ptr<Client>> Dial(const common::Token& token, const Config& config);

}  // namespace sshclient
