// Loop is the I/O thread of one SSH connection and everything it owns: the
// libssh session, its channels, the loop's wake-up socket pair and the loop
// ends of forwarded streams. Only the loop thread touches them; other threads
// call the public operations, which post commands and wait for answers.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel.h"
#include "common/once.h"
#include "common/result.h"
#include "platform/fd.h"
#include "platform/net.h"
#include "sshclient/completion.h"
#include "sshclient/libssh_handles.h"
#include "sshclient/message_channel.h"
#include "sshclient/stream.h"

namespace sshclient {

class Loop {
 public:
  Loop(SessionPtr session, platform::UniqueFd agentConn);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  common::Status Start();

  common::Result<Stream> OpenStream(const common::Token& token, const std::string& host, long long port);
  common::Result<Stream> OpenSubsystem(const common::Token& token, const std::string& name);
  common::Result<std::shared_ptr<MessageChannel>> OpenMessageChannel(const common::Token& token,
                                                                     const std::string& name);
  common::Status Forward(const common::Token& token, const std::string& host, long long port,
                         platform::UniqueFd local, std::function<void()> onDone);
  // A keepalive that times out also breaks the connection (see breakLink).
  common::Status KeepAlive(std::chrono::milliseconds limit);
  common::Status Wait();
  common::Status Close();
  bool Ended() const;

 private:
  struct Pipe;
  struct Open;

  bool post(std::function<void()> fn);
  void wake();
  bool submit(std::unique_ptr<Open> open);
  void run();
  void runCommands();
  void serviceSession();
  void progressOpens();
  void finishOpen(Open& o, std::optional<common::Error> err);
  void servicePipe(Pipe& p, short revents);
  void flushToLocal(Pipe& p);
  void serviceMessages(Pipe& p);
  void readLocal(Pipe& p);
  bool flushToRemote(Pipe& p);
  bool pipeFinished(Pipe& p);
  void closePipe(Pipe& p, bool notify);
  void end(std::optional<common::Error> reason);
  void lingerLocal(std::list<std::unique_ptr<Pipe>> pipes);
  void breakLink(std::optional<common::Error> reason);
  void preparePoll();
  static platform::PollFd pollEntry(const Pipe& p);
  int pollTimeout();
  std::string sessionError() const;

  static int onChannelData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user);
  static void onChannelEof(ssh_session, ssh_channel, void* user);
  static void onChannelClose(ssh_session, ssh_channel, void* user);

  // Owned by the loop thread once Start has run.
  SessionPtr session_;
  EventPtr event_;
  ssh_counter_struct counter_{};        // packets
  ssh_counter_struct socketCounter_{};  // bytes through the session socket
  std::list<std::unique_ptr<Pipe>> pipes_;
  std::list<std::unique_ptr<Open>> opens_;
  bool keepaliveInFlight_ = false;
  std::uint64_t keepaliveBaseline_ = 0;
  std::vector<std::shared_ptr<Completion<void>>> keepaliveWaiters_;
  bool stopping_ = false;
  // The poll set: the wake-up socket, the session socket, then one entry per
  // pipe of polled_ (rebuilt only when pipesChanged_).
  std::vector<platform::PollFd> pollFds_;
  std::vector<Pipe*> polled_;
  bool pipesChanged_ = true;
  // Where subsystem channels are read to (see kBigWindow); made on first use.
  std::unique_ptr<std::uint8_t[]> bigRead_;

  // The agent socket stays open for the life of the connection.
  platform::UniqueFd agentConn_;
  // A second descriptor for the session socket, open until the Loop is
  // destroyed, so any thread can shut the socket down (to free a loop thread
  // stuck in libssh's blocking send) without racing the reuse of the number
  // libssh closes.
  platform::UniqueFd sessionSock_;
  std::atomic<bool> closing_{false};
  platform::UniqueFd wakeRead_;   // loop thread
  platform::UniqueFd wakeWrite_;  // any thread, under mu_
  std::thread thread_;
  common::OnceCloser closer_;

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable endedCv_;
  std::deque<std::function<void()>> commands_;
  bool ended_ = false;
  std::optional<common::Error> endReason_;  // none after a local Close
  std::optional<common::Error> broken_;     // why breakLink shut the socket
};

}  // namespace sshclient
