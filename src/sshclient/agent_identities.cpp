#include "sshclient/agent_identities.h"

#include <array>

#include "platform/net.h"

namespace sshclient {
namespace {

// No agent message comes near this (OpenSSH's own agent limit is 256 KiB); a
// larger length means the peer is not speaking the agent protocol.
constexpr std::uint32_t kMaxMessage = 256 * 1024;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

void putBe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void putString(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  putBe32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Reads one length-prefixed string at off; false when it runs past the end.
bool readString(std::span<const std::uint8_t> body, std::size_t& off, std::span<const std::uint8_t>& out) {
  if (off > body.size() || body.size() - off < 4) return false;
  std::uint32_t n = be32(body.data() + off);
  off += 4;
  if (n > body.size() - off) return false;
  out = body.subspan(off, n);
  off += n;
  return true;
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

common::Result<std::vector<std::uint8_t>> ReadAgentMessage(const common::Token& token, int fd) {
  std::array<std::uint8_t, 4> head;
  if (auto s = readFull(token, fd, head.data(), head.size()); !s) return std::move(s).error();
  std::uint32_t len = be32(head.data());
  if (len < 1 || len > kMaxMessage) return common::Error("bad agent message");
  std::vector<std::uint8_t> body(len);
  if (auto s = readFull(token, fd, body.data(), body.size()); !s) return std::move(s).error();
  return body;
}

common::Status WriteAgentMessage(const common::Token& token, int fd, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + 4);
  putBe32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return platform::WriteAll(token, fd, out);
}

common::Result<std::vector<AgentIdentity>> ListAgentIdentities(const common::Token& token, int agentFd) {
  const std::array<std::uint8_t, 1> request = {agentmsg::RequestIdentities};
  if (auto s = WriteAgentMessage(token, agentFd, request); !s) return std::move(s).error();
  auto body = ReadAgentMessage(token, agentFd);
  if (!body) return std::move(body).error();
  if ((*body)[0] != agentmsg::IdentitiesAnswer) return common::Error("agent refused to list identities");
  std::span<const std::uint8_t> b(*body);
  if (b.size() < 5) return common::Error("bad agent answer");
  std::uint32_t count = be32(b.data() + 1);
  std::vector<AgentIdentity> out;
  std::size_t off = 5;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::span<const std::uint8_t> blob, comment;
    if (!readString(b, off, blob) || !readString(b, off, comment)) return common::Error("bad agent answer");
    out.push_back({{blob.begin(), blob.end()}, {comment.begin(), comment.end()}});
  }
  return out;
}

std::vector<std::uint8_t> IdentitiesAnswer(std::span<const AgentIdentity> identities) {
  std::vector<std::uint8_t> out{agentmsg::IdentitiesAnswer};
  putBe32(out, static_cast<std::uint32_t>(identities.size()));
  for (const AgentIdentity& id : identities) {
    putString(out, id.blob);
    putString(out, {reinterpret_cast<const std::uint8_t*>(id.comment.data()), id.comment.size()});
  }
  return out;
}

std::vector<std::uint8_t> SignRequestKey(std::span<const std::uint8_t> body) {
  if (body.empty() || body[0] != agentmsg::SignRequest) return {};
  std::size_t off = 1;
  std::span<const std::uint8_t> blob;
  if (!readString(body, off, blob)) return {};
  return {blob.begin(), blob.end()};
}

}  // namespace sshclient
