#include "sshclient/agent_identities.h"

#include <array>
#include <vector>

#include "platform/net.h"

namespace sshclient {
namespace {

// Message numbers of the agent protocol (draft-miller-ssh-agent).
constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kIdentitiesAnswer = 12;
// No agent answer to a list request comes near this; a larger length means
// the peer is not speaking the agent protocol.
constexpr std::uint32_t kMaxAnswer = 256 * 1024;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

common::Status readFull(const common::Token& token, int fd, std::uint8_t* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    auto r = platform::Read(token, fd, {p + done, n - done});
    if (!r) return std::move(r).error();
    if (*r == 0) return common::Error("agent closed the connection");
    done += *r;
  }
  return common::Ok();
}

}  // namespace

common::Result<std::size_t> CountAgentIdentities(const common::Token& token, int agentFd) {
  const std::array<std::uint8_t, 5> request = {0, 0, 0, 1, kRequestIdentities};
  if (auto s = platform::WriteAll(token, agentFd, request); !s) return std::move(s).error();
  std::array<std::uint8_t, 4> head;
  if (auto s = readFull(token, agentFd, head.data(), head.size()); !s) return std::move(s).error();
  std::uint32_t len = be32(head.data());
  if (len < 5 || len > kMaxAnswer) return common::Error("bad agent answer");
  std::vector<std::uint8_t> body(len);
  if (auto s = readFull(token, agentFd, body.data(), body.size()); !s) return std::move(s).error();
  if (body[0] != kIdentitiesAnswer) return common::Error("agent refused to list identities");
  std::uint32_t count = be32(body.data() + 1);
  // Each identity is a key blob and a comment, both length-prefixed.
  std::size_t off = 5;
  for (std::uint32_t i = 0; i < count; ++i) {
    for (int field = 0; field < 2; ++field) {
      if (off + 4 > body.size()) return common::Error("bad agent answer");
      std::uint32_t n = be32(body.data() + off);
      off += 4;
      if (n > body.size() - off) return common::Error("bad agent answer");
      off += n;
    }
  }
  return static_cast<std::size_t>(count);
}

}  // namespace sshclient
