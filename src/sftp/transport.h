// Transport is how the SFTP session moves whole packets: send one framed
// request, receive one reply body. Today it runs over a subsystem Stream
// (a socket pair whose other end the SSH loop copies to the channel); a
// message-level channel of the loop can take its place behind this interface
// without the protocol code noticing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.h"
#include "sshclient/stream.h"

namespace sftp {

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one whole packet, length word included. Called by one thread at a
  // time. Blocks while the peer does not read, until Shutdown; a packet is
  // never cut short by anything else, since half a packet would corrupt the
  // stream for every later request.
  virtual common::Status Send(std::span<const std::uint8_t> packet) = 0;
  // The body of the next packet (without its length word). Called by one
  // thread (the session's reader). A length over kMaxPacket is refused before
  // any allocation. Blocks until a packet arrives or Shutdown.
  virtual common::Result<std::vector<std::uint8_t>> Receive() = 0;
  // Makes blocked and later Send and Receive calls fail at once. Any thread,
  // any number of times.
  virtual void Shutdown() = 0;
};

// The transport over an "sftp" subsystem stream. Owner: the transport owns
// the stream; the descriptor is closed when the transport is destroyed.
std::unique_ptr<Transport> NewStreamTransport(sshclient::Stream stream);

}  // namespace sftp
