#include "sshclient/host_key_store.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/fs_path.h"
#include "common/text.h"
#include "platform/random.h"
#include "platform/file.h"
#include "platform/sync.h"
#include "sshclient/host_address.h"
#include "sshclient/known_hosts.h"

namespace sshclient {
namespace fs = std::filesystem;

namespace {

constexpr unsigned fileMode = 0600;



// Appends line to the program's file unless a line equal to it (ignoring
// surrounding white space) is already there.
common::Status appendKnownHost(const std::string& path, const std::string& line) {
  std::string content;
  if (auto read = platform::ReadFile(path)) {
    content = std::move(*read);
  } else {
    const auto* en = read.error().Find<common::ErrnoError>();
    if (en == nullptr || en->code != ENOENT) return common::Wrap(std::move(read).error(), "read known hosts");
  }
  size_t pos = 0;
  for (;;) {
    size_t nl = content.find('\n', pos);
    std::string_view piece = std::string_view(content).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (common::TrimSpace(piece) == line) return common::Ok();
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  std::string text;
  if (!content.empty() && content.back() != '\n') text += '\n';
  text += line;
  text += '\n';

  auto file = platform::OpenSyncedFile(path, platform::OpenFor::Append, fileMode);
  if (!file) return common::Wrap(std::move(file).error(), "open known hosts");
  if (auto s = platform::WriteAllFd(*file, text, path); !s) {
    (void)file->Close();
    return common::Wrap(std::move(s).error(), "write known hosts");
  }
  if (auto s = file->Close(); !s) return common::Wrap(std::move(s).error(), "write known hosts");
  return common::Ok();
}

// "host:port" for a host text that may lack the port (22 then).
std::string withPort(const std::string& hostPort) {
  if (SplitHostPort(hostPort)) return hostPort;
  return (hostPort.find(':') != std::string::npos ? "[" + hostPort + "]" : hostPort) + ":22";
}

std::vector<std::string_view> splitLines(std::string_view content) {
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  for (;;) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) {
      pieces.push_back(content.substr(pos));
      return pieces;
    }
    pieces.push_back(content.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

}  // namespace

bool KnownHostLineMatches(std::string_view line, const std::string& address) {
  size_t end = 0;
  while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
  std::string_view first = line.substr(0, end);
  // At least three fields: hosts, key type, key data.
  size_t fields = 0;
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i == line.size()) break;
    ++fields;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
  }
  if (fields < 3) return false;
  size_t pos = 0;
  for (;;) {
    size_t comma = first.find(',', pos);
    std::string_view piece = first.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (NormalizeAddress(piece) == address) return true;
    if (comma == std::string_view::npos) return false;
    pos = comma + 1;
  }
}

common::Status WriteFileAtomic(const std::string& path, const std::string& data) {
  return platform::ReplaceFileAtomic(path, data, ".knownhosts-", "");
}

common::Result<std::shared_ptr<HostKeyStore>> HostKeyStore::New(const std::string& path,
                                                               const std::vector<std::string>& extraPaths) {
  if (path.empty()) return common::Error("known hosts path is required");
  if (auto s = platform::MakeDirs(common::Utf8FromPath(common::PathFromUtf8(path).parent_path()), 0700); !s) {
    return common::Wrap(std::move(s).error(), "create known hosts directory");
  }
  auto file = platform::OpenSyncedFile(path, platform::OpenFor::ReadWriteCreate, fileMode);
  if (!file) return common::Wrap(std::move(file).error(), "create known hosts file");
  if (auto s = file->Close(); !s) return std::move(s).error();

  std::vector<std::string> kept;
  for (const std::string& p : extraPaths) {
    if (p.empty() || p == path) continue;
    std::error_code ec;
    auto st = fs::status(common::PathFromUtf8(p), ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) continue;
    kept.push_back(p);
  }
  return std::shared_ptr<HostKeyStore>(new HostKeyStore(path, std::move(kept)));
}

void HostKeyStore::SetLog(std::shared_ptr<common::Logger> logger) {
  std::lock_guard<std::mutex> g(mu);
  log = std::move(logger);
}

common::Result<HostKeyCallback> HostKeyStore::Callback() {
  auto forDial = ForDial();
  if (!forDial) return std::move(forDial).error();
  return std::move(forDial->check);
}

common::Result<HostKeyStore::DialHostKeys> HostKeyStore::ForDial() {
  // The program's own file was made by New and is expected; the user's files
  // may be deleted at any time, and one that is gone holds no keys.
  std::vector<KnownHostsFile> files{{path, IfMissing::Fail}};
  for (const std::string& p : extra) files.push_back({p, IfMissing::ReadAsEmpty});
  std::shared_ptr<const KnownHosts> hosts;
  std::shared_ptr<common::Logger> logger;
  {
    std::lock_guard<std::mutex> g(mu);
    auto read = KnownHosts::Read(files);
    if (!read) return common::Wrap(std::move(read).error(), "read known hosts");
    hosts = std::make_shared<const KnownHosts>(std::move(*read));
    logger = log;
  }
  if (logger && !hosts->Skipped().empty()) {
    const SkippedLine& first = hosts->Skipped().front();
    std::string more;
    if (hosts->Skipped().size() > 1) more = " (and " + std::to_string(hosts->Skipped().size() - 1) + " more)";
    logger->Log("known hosts: skipped malformed line " + first.file + ":" + std::to_string(first.line) + ": " +
                first.why + more);
  }
  std::shared_ptr<HostKeyStore> self = shared_from_this();
  DialHostKeys out;
  out.keyTypes = [hosts](const std::string& hostPort) { return hosts->KeyTypes(withPort(hostPort)); };
  out.check = HostKeyCallback([self, hosts](const std::string& hostPort, const std::string& /*remote*/,
                                       const PublicKey& key) -> common::Status {
    std::string text = withPort(hostPort);
    std::string address = NormalizeAddress(text);
    auto check = hosts->Check(text, key);
    if (!check) return common::Wrap(std::move(check).error(), "verify SSH host key for " + address);

    HostKeyError record;
    record.address = address;
    record.keyType = key.type;
    record.fingerprint = key.Fingerprint();
    switch (check->outcome) {
      case HostKeyOutcome::Accepted:
        return common::Ok();
      case HostKeyOutcome::Revoked:
        record.kind = hostkind::Revoked;
        return MakeHostKeyError(std::move(record));
      case HostKeyOutcome::Mismatch:
        break;
    }
    if (!check->known.empty()) {
      record.kind = hostkind::Changed;
      for (const KnownKey& k : check->known) {
        if (record.expectedFile.empty()) record.expectedFile = k.file;
        if (k.key.blob.empty()) continue;
        if (!record.expectedFingerprint.empty()) record.expectedFingerprint += ", ";
        record.expectedFingerprint += k.key.Fingerprint();
      }
      return MakeHostKeyError(std::move(record));
    }
    record.kind = hostkind::Unknown;
    record.line = KnownHostLine({address}, key);
    {
      std::lock_guard<std::mutex> g(self->mu);
      self->pending.insert_or_assign(address, record);
    }
    return MakeHostKeyError(std::move(record));
  });
  return out;
}

common::Status HostKeyStore::Approve(const std::string& host, const std::string& fingerprint) {
  std::string address = NormalizeAddress(host);
  std::lock_guard<std::mutex> g(mu);
  auto it = pending.find(address);
  if (it == pending.end() || it->second.kind != hostkind::Unknown || it->second.line.empty()) {
    return common::Error("no matching SSH host key is waiting for approval");
  }
  if (fingerprint != it->second.fingerprint) {
    return common::Error("the SSH host key fingerprint does not match the key waiting for approval");
  }
  if (auto s = appendKnownHost(path, it->second.line); !s) return s;
  pending.erase(it);
  return common::Ok();
}

common::Status HostKeyStore::Forget(const std::string& host) {
  std::string address = NormalizeAddress(host);
  std::lock_guard<std::mutex> g(mu);
  pending.erase(address);
  auto content = platform::ReadFile(path);
  if (!content) return common::Wrap(std::move(content).error(), "read known hosts");

  std::string kept;
  bool first = true;
  for (std::string_view piece : splitLines(*content)) {
    std::string_view trimmed = common::TrimSpace(piece);
    // A malformed line is the user's to mend, not ours to drop.
    bool keep = trimmed.empty() || trimmed[0] == '#' || trimmed[0] == '@' || !IsKnownHostsKeyLine(trimmed) ||
                !KnownHostLineMatches(trimmed, address);
    if (!keep) continue;
    if (!first) kept += '\n';
    kept += piece;
    first = false;
  }
  if (!kept.empty() && kept.back() != '\n') kept += '\n';
  return WriteFileAtomic(path, kept);
}

std::optional<HostKeyError> HostKeyStore::Pending(const std::string& host) const {
  std::lock_guard<std::mutex> g(mu);
  auto it = pending.find(NormalizeAddress(host));
  if (it == pending.end()) return std::nullopt;
  return it->second;
}

}  // namespace sshclient
