// Stream is one forwarded byte stream (a "direct-tcpip" or subsystem channel)
// as any thread sees it: blocking reads and writes, half-close, close. Behind
// it is one end of a local socket pair whose other end the connection's I/O
// loop copies to and from the SSH channel, so the kernel's socket buffers and
// the SSH channel window give backpressure in both directions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/cancel.h"
#include "common/result.h"
#include "platform/fd.h"

namespace sshclient {

class Stream {
 public:
  Stream() = default;
  explicit Stream(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  Stream(Stream&&) = default;
  Stream& operator=(Stream&&) = default;

  // Reads at least one byte; 0 means the far end sent end-of-data.
  common::Result<std::size_t> Read(std::span<std::uint8_t> buf, const common::Token& token = {});
  common::Status Write(std::span<const std::uint8_t> buf, const common::Token& token = {});
  common::Status Write(std::string_view text, const common::Token& token = {});
  // Sends end-of-data (SSH channel EOF); reading goes on.
  void CloseWrite();
  // Closes both directions; the channel is closed by the loop.
  common::Status Close();
  bool open() const { return fd_.valid(); }
  // The local descriptor, for callers that poll it themselves.
  int fd() const { return fd_.fd(); }
  // Hands the local descriptor over (for a connection that runs inside the
  // stream); the stream is closed afterwards.
  platform::UniqueFd TakeFd() { return std::move(fd_); }

 private:
  platform::UniqueFd fd_;
};

}  // namespace sshclient
