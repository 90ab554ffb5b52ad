// MessageChannel is a subsystem channel whose bytes the connection's I/O loop
// hands over in memory: the loop reads the channel straight into a ring the
// reader takes whole messages from, and writes what the writer queued
// straight to the channel, with no local socket pair in between (which cost
// two kernel copies and a wake-up per packet each way).
//
// Owner: the loop and the user share it. The loop thread alone fills the
// ring's free part and drains the outgoing queue; one reader thread takes
// from the ring; one writer at a time queues. Everything else is guarded by
// the channel's mutex. Lock order: the channel's mutex before the loop's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"

namespace sshclient {

class MessageChannel {
 public:
  // capacity bounds the ring, and with it the channel's receive window: the
  // loop never asks libssh for more than the ring can take. outCap bounds
  // the bytes queued for the server.
  MessageChannel(std::size_t capacity, std::size_t outCap);
  MessageChannel(const MessageChannel&) = delete;
  MessageChannel& operator=(const MessageChannel&) = delete;

  // ---- the user's side ----

  // Queues data whole, waiting for room first; only that wait can end with
  // the token's error, and then nothing was queued. Data bigger than outCap
  // is taken once the queue is empty.
  common::Status Write(const common::Token& token, std::span<const std::uint8_t> data);
  // Fills out with exactly out.size() bytes (at most the capacity), waiting
  // as long as it takes. Bytes that arrived stay readable after the channel
  // ended; then the end's error, or EndOfData after the server's EOF.
  common::Status Take(std::span<std::uint8_t> out);
  // Fails blocked and later calls, and asks the loop to close the channel.
  // Any thread, any number of times.
  void Shutdown();
  // Grows whenever bytes move to or from the channel.
  std::uint64_t Moved() const { return moved_.load(); }
  // Whether an ended Take saw the server's end-of-data (rather than a lost
  // connection or Shutdown).
  struct EndOfData {};

  // ---- the loop's side (loop thread only) ----

  // Installed when the channel opens; called under the channel's mutex.
  void SetWake(std::function<void()> wake);
  // How much the ring can take now (0 when full; then the loop is woken
  // once the reader has made room).
  std::size_t Free();
  // The contiguous free part at the ring's tail, which the loop may read
  // into and then Commit.
  std::span<std::uint8_t> FreeSpan();
  void Commit(std::size_t n);
  // Copies data (at most Free()) in, across the ring's end if need be.
  void Put(std::span<const std::uint8_t> data);
  // The next queued bytes for the server, empty when none.
  std::span<const std::uint8_t> Outgoing();
  void Sent(std::size_t n);
  // Ends the channel for the user: eof after the server's end-of-data, or
  // the error of a lost connection. Also forgets the wake function.
  void End(std::optional<common::Error> err);
  bool ShutDown() const;

 private:
  void wakeLoop();  // under mu_

  mutable std::mutex mu_;
  std::condition_variable readCv_, writeCv_;
  std::function<void()> wake_;
  bool wakeSent_ = false;  // the loop has a wake-up it has not served yet
  bool shut_ = false;
  bool ended_ = false;
  std::optional<common::Error> endErr_;
  std::atomic<std::uint64_t> moved_{0};

  // The ring: head_ is where the reader takes next, size_ how much is
  // there. The loop writes at head_ + size_ without the lock: that part is
  // free, and no one else touches it until Commit.
  std::vector<std::uint8_t> ring_;
  std::size_t head_ = 0, size_ = 0;
  bool loopWantsRoom_ = false;

  // Outgoing: whole messages in order; the loop sends from the front.
  std::deque<std::vector<std::uint8_t>> out_;
  std::size_t outOff_ = 0;
  std::size_t outBytes_ = 0;
  std::size_t outCap_;
};

}  // namespace sshclient
