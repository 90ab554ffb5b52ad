// On Windows the server runs on the Linux side: the fixture host starts it
// with the Linux Sshd, and this object is the host's number for it plus
// what the test reads without asking (address, user, folder).
#include "support/sshd.h"

#include "support/host_protocol.h"
#include "support/windows/host_client.h"

namespace support {
namespace {

using nlohmann::json;

testing::AssertionResult verdict(const json& a, const char* what) {
  if (a.value("ok", false)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << what << ": " << a.value("error", std::string("fixture host failed"));
}

}  // namespace

std::unique_ptr<Sshd> Sshd::Start(SshdOptions opts) {
  json o{{"hostKeyTypes", opts.hostKeyTypes},
         {"passwordLogin", opts.passwordLogin == PasswordLogin::Allowed ? "allowed" : "refused"},
         {"ciphers", opts.ciphers},
         {"sftpSubsystem", host::ToHostArg(opts.sftpSubsystem)},
         {"extraConfig", opts.extraConfig}};
  json a = host::Call({{"op", "sshd.start"}, {"options", o}});
  if (!a.value("ok", false)) {
    ADD_FAILURE() << "sshd: " << a.value("error", std::string("fixture host failed"));
    return nullptr;
  }
  std::unique_ptr<Sshd> s(new Sshd());
  s->opts_ = std::move(opts);
  s->hostId_ = a.at("id").get<int>();
  s->host_ = a.at("host").get<std::string>();
  s->port_ = a.at("port").get<int>();
  s->user_ = a.at("user").get<std::string>();
  if (a.contains("password")) s->password_ = a["password"].get<std::string>();
  s->dir_ = std::make_unique<TempDir>(host::FromHostPath(a.at("dir").get<std::string>()));
  s->logPath_ = host::FromHostPath(a.at("log").get<std::string>());
  s->config_ = s->dir_->path() / "sshd_config";
  s->authorizedKeys_ = s->dir_->path() / "authorized_keys";
  return s;
}

// Releasing stops the server and removes its folder on the host.
Sshd::~Sshd() {
  if (hostId_ > 0) host::Call({{"op", "sshd.release"}, {"id", hostId_}});
}

void Sshd::Stop() { host::Call({{"op", "sshd.stop"}, {"id", hostId_}}); }

void Sshd::Kill() { host::Call({{"op", "sshd.kill"}, {"id", hostId_}}); }

bool Sshd::Running() { return host::Call({{"op", "sshd.running"}, {"id", hostId_}}).value("running", false); }

testing::AssertionResult Sshd::Restart() {
  return verdict(host::Call({{"op", "sshd.restart"}, {"id", hostId_}}), "sshd restart");
}

testing::AssertionResult Sshd::AuthorizeKey(const std::filesystem::path& key) {
  return verdict(host::Call({{"op", "sshd.authorizeKey"}, {"id", hostId_}, {"path", host::ToHostPath(key)}}),
                 "authorize key");
}

testing::AssertionResult Sshd::AuthorizeKeyLine(const std::string& line) {
  return verdict(host::Call({{"op", "sshd.authorizeKeyLine"}, {"id", hostId_}, {"line", line}}),
                 "authorize key line");
}

std::filesystem::path Sshd::HostKeyPub(const std::string& type) const {
  json a = host::Call({{"op", "sshd.hostKeyPub"}, {"id", hostId_}, {"type", type}});
  return host::FromHostPath(a.value("path", std::string()));
}

std::string Sshd::KnownHostsLine(const std::string& type, Hashing hashing) const {
  json a = host::Call(
      {{"op", "sshd.knownHostsLine"}, {"id", hostId_}, {"type", type}, {"hashed", hashing == Hashing::Hashed}});
  return a.value("line", std::string());
}

std::string Sshd::LogText() const {
  return host::FromHex(host::Call({{"op", "sshd.log"}, {"id", hostId_}}).value("text", std::string()));
}

}  // namespace support
