#include "sshclient/stream.h"

#include "platform/net.h"

namespace sshclient {

common::Result<std::size_t> Stream::Read(std::span<std::uint8_t> buf, const common::Token& token) {
  if (!fd_) return common::Error("stream is closed");
  return platform::Read(token, fd_.fd(), buf);
}

common::Status Stream::Write(std::span<const std::uint8_t> buf, const common::Token& token) {
  if (!fd_) return common::Error("stream is closed");
  return platform::WriteAll(token, fd_.fd(), buf);
}

common::Status Stream::Write(std::string_view text, const common::Token& token) {
  return Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), token);
}

void Stream::CloseWrite() {
  if (fd_) platform::ShutdownWrite(fd_.fd());
}

common::Status Stream::Close() {
  return fd_.Close();
}

}  // namespace sshclient
