// Client is our SFTP version 3 client over an SSH connection: the named
// requests a file manager needs (paths, attributes, listings, folders,
// renames), open files, and the pipelined Reader and Writer. It knows
// nothing of the file manager; the file manager words its messages from the
// StatusError codes these calls return (status.h).
//
// Threading: one Client serves any number of threads at once; every call
// that waits takes a cancellation token. Each single request also comes as
// Send...: sent now, its answer taken later through a Pending (pending.h),
// so that requests that do not wait on each other go out back to back; the
// blocking call is the same request waited for at once. Owner: the Client
// owns its Session (and through it the subsystem channel); Close, once,
// makes every call in progress or later fail at once. Files and Pendings
// made from it keep the session object alive but fail after Close as well.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"
#include "sftp/attrs.h"
#include "sftp/file.h"
#include "sftp/options.h"
#include "sftp/pending.h"
#include "sftp/reader.h"
#include "sftp/reply.h"
#include "sftp/transport.h"
#include "sftp/writer.h"
#include "sshclient/client.h"

namespace sftp {

class Client {
 public:
  // Opens the "sftp" subsystem on ssh and exchanges versions.
  static common::Result<std::shared_ptr<Client>> Open(const common::Token& token, sshclient::Client& ssh,
                                                      Options options = {});
  // The same over a transport of the caller's.
  static common::Result<std::shared_ptr<Client>> Start(const common::Token& token,
                                                       std::unique_ptr<Transport> transport, Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The server's extensions from its VERSION answer, name and data.
  const std::vector<std::pair<std::string, std::string>>& Extensions() const;
  bool HasExtension(std::string_view name) const;
  // Bytes per READ and WRITE request.
  std::uint32_t ReadSize() const;
  std::uint32_t WriteSize() const;

  // REALPATH: the canonical absolute form of path ("." is the home folder).
  common::Result<std::string> RealPath(const common::Token& token, const std::string& path);
  // STAT follows a final symbolic link; LSTAT does not.
  common::Result<Attrs> Stat(const common::Token& token, const std::string& path);
  common::Result<Attrs> LStat(const common::Token& token, const std::string& path);
  common::Status SetStat(const common::Token& token, const std::string& path, const Attrs& attrs);
  // OPENDIR, READDIR until the end, CLOSE: every entry, "." and ".."
  // included, in the server's order. More than Options::maxListEntries
  // entries, or READDIR replies of more than Options::maxListBytes, is an
  // error. Names longer than Options::maxNameLength are left out; when
  // skipped is given, it is set to how many were.
  common::Result<std::vector<Name>> ReadDir(const common::Token& token, const std::string& path,
                                            std::size_t* skipped = nullptr);
  common::Result<std::unique_ptr<File>> OpenFile(const common::Token& token, const std::string& path, OpenFlags flags,
                                                 const Attrs& attrs = {});
  // The file opened for reading, streamed with read-ahead; sizeHint is its
  // size as last seen, 0 when unknown (reader.h).
  common::Result<std::unique_ptr<Reader>> OpenReader(const common::Token& token, const std::string& path,
                                                     std::uint64_t sizeHint = 0);
  // The file opened with flags (Write is added), streamed with write-behind.
  common::Result<std::unique_ptr<Writer>> OpenWriter(const common::Token& token, const std::string& path,
                                                     OpenFlags flags, const Attrs& attrs = {});
  common::Status Mkdir(const common::Token& token, const std::string& path, const Attrs& attrs = {});
  common::Status Remove(const common::Token& token, const std::string& path);
  common::Status Rmdir(const common::Token& token, const std::string& path);
  // RENAME of version 3: OpenSSH refuses it when the target exists.
  common::Status Rename(const common::Token& token, const std::string& from, const std::string& to);
  // posix-rename@openssh.com: replaces the target in one step. Status 8
  // (unsupported) without a round trip when the server does not offer it.
  common::Status PosixRename(const common::Token& token, const std::string& from, const std::string& to);

  // The requests above that take one round trip, sent now and answered
  // later. The token bounds only the wait to send; a request that could not
  // be sent fails its Wait with why. A SendOpen dropped before its Wait
  // (or whose Wait a token ended) has the handle closed when it comes.
  Pending<std::string> SendRealPath(const common::Token& token, const std::string& path);
  Pending<Attrs> SendStat(const common::Token& token, const std::string& path);
  Pending<Attrs> SendLStat(const common::Token& token, const std::string& path);
  Pending<void> SendSetStat(const common::Token& token, const std::string& path, const Attrs& attrs);
  Pending<std::unique_ptr<File>> SendOpen(const common::Token& token, const std::string& path, OpenFlags flags,
                                          const Attrs& attrs = {});
  Pending<void> SendMkdir(const common::Token& token, const std::string& path, const Attrs& attrs = {});
  Pending<void> SendRemove(const common::Token& token, const std::string& path);
  Pending<void> SendRmdir(const common::Token& token, const std::string& path);
  Pending<void> SendRename(const common::Token& token, const std::string& from, const std::string& to);
  Pending<void> SendPosixRename(const common::Token& token, const std::string& from, const std::string& to);

  common::Status Close();
  bool Closed() const;
  // Blocks until the session fails (or is closed) and returns why; nothing
  // when the token ends first. A file manager watches this to show a stalled
  // or lost session as lost while its SSH connection still answers.
  std::optional<common::Error> WaitFailed(const common::Token& token);

 private:
  explicit Client(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  // A request with one path and nothing after it.
  PendingCall sendPath(const common::Token& token, std::uint8_t type, const std::string& path, Expect expect);
  common::Result<std::string> openHandle(const common::Token& token, Encoder request, const char* op,
                                         const std::string& path);

  std::shared_ptr<Session> session_;
};

}  // namespace sftp
