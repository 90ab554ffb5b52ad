#include "sshclient/client.h"

#include "common/text.h"
#include "sshclient/loop.h"

namespace sshclient {

Client::~Client() { (void)Close(); }

common::Result<Stream> Client::DialTCP(const common::Token& token, const std::string& host, long long port) {
  if (!loop_) return common::Error("SSH connection is closed");
  auto stream = loop_->OpenStream(token, host, port);
  if (!stream) {
    if (common::IsCancellation(stream.error())) return std::move(stream).error();
    return common::Wrap(std::move(stream).error(), "forward to " + common::JoinHostPort(host, port));
  }
  return stream;
}

common::Status Client::Probe(const common::Token& token, const std::string& host, long long port) {
  auto stream = DialTCP(token, host, port);
  if (!stream) return std::move(stream).error();
  return stream->Close();
}

common::Status Client::Forward(const common::Token& token, const std::string& host, long long port,
                               platform::UniqueFd local, std::function<void()> onDone) {
  if (!loop_) return common::Error("SSH connection is closed");
  auto s = loop_->Forward(token, host, port, std::move(local), std::move(onDone));
  if (!s && !common::IsCancellation(s.error())) {
    return common::Wrap(std::move(s).error(), "forward to " + common::JoinHostPort(host, port));
  }
  return s;
}

common::Result<Stream> Client::OpenSubsystem(const common::Token& token, const std::string& name) {
  if (!loop_) return common::Error("SSH connection is closed");
  auto stream = loop_->OpenSubsystem(token, name);
  if (!stream && !common::IsCancellation(stream.error())) {
    return common::Wrap(std::move(stream).error(), "open subsystem " + name);
  }
  return stream;
}

common::Result<std::shared_ptr<MessageChannel>> Client::OpenMessageChannel(const common::Token& token,
                                                                         const std::string& name) {
  if (!loop_) return common::Error("SSH connection is closed");
  auto channel = loop_->OpenMessageChannel(token, name);
  if (!channel && !common::IsCancellation(channel.error())) {
    return common::Wrap(std::move(channel).error(), "open subsystem " + name);
  }
  return channel;
}

common::Status Client::KeepAlive(std::chrono::milliseconds limit) {
  if (!loop_) return common::Error("SSH connection is closed");
  return loop_->KeepAlive(limit);
}

common::Status Client::Wait() {
  if (!loop_) return common::Error("SSH connection is closed");
  return loop_->Wait();
}

common::Status Client::Close() {
  if (!loop_) return common::Ok();
  common::Status s = loop_->Close();
  if (via_) (void)via_->Close();
  return s;
}

bool Client::Ended() const { return !loop_ || loop_->Ended(); }

}  // namespace sshclient
