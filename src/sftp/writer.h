// Writer streams data into a remote file with many WRITE requests in flight
// (write-behind): Write returns as soon as its requests are sent, waiting
// only when the window of requests is full, so handing it a 256 KiB chunk
// costs no round trip of its own. A failed WRITE is reported by the next
// Write or by Close, whichever comes first, and by every call after.
//
// Owner: the Writer owns its File. Write and Close are called by one thread
// at a time, except that Close may come from another thread while a Write is
// blocked: it then closes the file at once, breaking the Write, instead of
// waiting for the outstanding writes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "common/cancel.h"
#include "common/result.h"
#include "sftp/file.h"

namespace sftp {

class Writer {
 public:
  explicit Writer(std::unique_ptr<File> file, std::uint64_t offset = 0);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  common::Status Write(const common::Token& token, std::span<const std::uint8_t> data);
  // Closes the file with its CLOSE sent right behind the outstanding
  // writes, then waits for all of them: the first failure of any.
  common::Status Close(const common::Token& token);
  File& file() { return *file_; }
  // Bytes handed to Write so far, plus the starting offset.
  std::uint64_t Offset() const { return offset_; }

 private:
  struct InFlight {
    std::uint32_t len;
    Session::CallPtr call;
  };
  // Waits for the oldest write; its failure becomes the writer's.
  common::Status reapFront(const common::Token& token);
  common::Error failWith(common::Error err);

  std::mutex opMu_;  // held by Write and by an orderly Close
  std::unique_ptr<File> file_;
  Session& session_;
  std::deque<InFlight> queue_;
  std::size_t inFlightBytes_ = 0;
  std::uint64_t offset_;
  std::optional<common::Error> err_;
};

}  // namespace sftp
