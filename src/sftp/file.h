// File is one open handle on the server: single requests at an offset, its
// attributes, fsync, and close. Reader and Writer build the pipelined
// streams on it. Closing a File from any thread ends every request of it in
// flight at once, which is how a copy blocked in a read or write is broken.
//
// Owner: the File owns the server handle. Close, SendClose or CloseNoWait
// releases it once (later and concurrent calls return success); a File
// dropped without any of them has its handle closed with the session's next
// request.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/cancel.h"
#include "common/once.h"
#include "common/result.h"
#include "sftp/attrs.h"
#include "sftp/pending.h"
#include "sftp/session.h"

namespace sftp {

class File {
 public:
  File(std::shared_ptr<Session> session, std::string handle, std::string path);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::string& path() const { return path_; }

  // FSTAT and FSETSTAT.
  common::Result<Attrs> Stat(const common::Token& token);
  common::Status SetStat(const common::Token& token, const Attrs& attrs);
  // fsync@openssh.com; status 8 (unsupported) when the server lacks it.
  common::Status Fsync(const common::Token& token);
  // The same requests sent now, answers taken later (pending.h). The token
  // bounds only the wait to send.
  Pending<Attrs> SendStat(const common::Token& token);
  Pending<void> SendSetStat(const common::Token& token, const Attrs& attrs);
  Pending<void> SendFsync(const common::Token& token);
  // One READ of at most ReadSize() bytes at offset; 0 at end of file.
  common::Result<std::size_t> ReadAt(const common::Token& token, std::uint64_t offset, std::span<std::uint8_t> out);
  // All of data at offset, its WRITE requests in flight together.
  common::Status WriteAt(const common::Token& token, std::uint64_t offset, std::span<const std::uint8_t> data);
  // Ends every request of this file in flight ("file is closed"), then
  // CLOSE; the server's answer to it.
  common::Status Close(const common::Token& token);
  // An orderly close: CLOSE goes out now, right behind the requests of this
  // file already sent (which keep their answers: a file's WRITEs, FSETSTAT
  // and fsync and its CLOSE travel together), and no later request of the
  // file is sent. Its answer is taken later; when the token ends the wait
  // to send, the CLOSE goes out with the session's next request.
  Pending<void> SendClose(const common::Token& token);
  // The same without waiting for the server's answer, which the session
  // drops when it comes: for a file that was only read, whose close loses
  // nothing, so that the server lets go of it at once (Windows servers lock
  // an open file) and the caller saves a round trip. The token bounds only
  // the wait to send; when it ends first, the CLOSE goes out with the
  // session's next request.
  common::Status CloseNoWait(const common::Token& token);
  bool Closed() const;

  // For Reader and Writer: requests belonging to this file.
  common::Result<Session::CallPtr> SubmitRead(const common::Token& token, std::uint64_t offset, std::uint32_t len);
  common::Result<Session::CallPtr> SubmitWrite(const common::Token& token, std::uint64_t offset,
                                               std::span<const std::uint8_t> data);
  Session& session() { return *session_; }

 private:
  Encoder withHandle(std::uint8_t type, std::size_t extra = 0) const;
  // CLOSE without the once-guard, the group already closed or sealed.
  Pending<void> sendClose(const common::Token& token);

  std::shared_ptr<Session> session_;
  const std::string handle_;
  const std::string path_;
  std::shared_ptr<Group> group_;
  common::OnceCloser closeOnce_;
};

// "read \"/path\": " style context for errors about path.
std::string PathContext(std::string_view op, std::string_view path);

// A STATUS reply as a result: Ok for code 0, the typed error otherwise.
common::Status StatusOf(const Reply& reply);

}  // namespace sftp
