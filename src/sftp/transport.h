// Transport is how the SFTP session moves whole packets: send one framed
// request, receive one reply body. A session runs over the SSH loop's
// message channel (the subsystem's bytes handed over in memory); the same
// protocol runs over a plain byte stream too, which is how the tests put a
// scripted or misbehaving server behind it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"
#include "sshclient/message_channel.h"
#include "sshclient/stream.h"

namespace sftp {

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one whole packet, length word included. Called by one thread at a
  // time. The token may end the wait only before the first byte goes out
  // (the packet is then not sent at all, and the token's error returned);
  // once it has started, a packet goes whole or the transport is shut down,
  // since half a packet would corrupt the stream for every later request.
  // The session's watchdog shuts down a transport whose peer stops reading.
  virtual common::Status Send(const common::Token& token, std::span<const std::uint8_t> packet) = 0;
  // The body of the next packet (without its length word). Called by one
  // thread (the session's reader). A length over kMaxPacket is refused before
  // any allocation. Blocks until a packet arrives or Shutdown.
  virtual common::Result<std::vector<std::uint8_t>> Receive() = 0;
  // Makes blocked and later Send and Receive calls fail at once. Any thread,
  // any number of times.
  virtual void Shutdown() = 0;
  // A count that grows whenever bytes move either way, part packets
  // included, so that a long packet on a slow link shows as progress. Any
  // thread. Zero for a transport that cannot tell; the session then counts
  // whole packets received.
  virtual std::uint64_t Moved() const { return 0; }
};

// The transport over an "sftp" subsystem stream. Owner: the transport owns
// the stream; the descriptor is closed when the transport is destroyed.
std::unique_ptr<Transport> NewStreamTransport(sshclient::Stream stream);

// The transport over the SSH loop's message channel for an "sftp" subsystem.
// Owner: the transport shares the channel with the loop and shuts it down
// when destroyed.
std::unique_ptr<Transport> NewChannelTransport(std::shared_ptr<sshclient::MessageChannel> channel);

}  // namespace sftp
