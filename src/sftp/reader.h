// Reader streams a remote file from start to end with many READ requests in
// flight (read-ahead), so that the SSH window, not the round trip, bounds a
// download. The window of requests starts small, so a small file costs few
// requests past its end, and doubles with every full reply up to the
// session's limits. A reply shorter than asked for in the middle of the file
// is not the end: the rest of that range is asked for again.
//
// A reader told the file's size as last seen asks for exactly that much and
// for one range past it, all in the first round: the end of file then comes
// with the data instead of a round trip later. It reads on only when the
// file grew.
//
// Owner: the Reader owns its File. Read is called by one thread at a time;
// Close may come from any thread and breaks a Read blocked on the server.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>

#include "common/cancel.h"
#include "common/result.h"
#include "sftp/file.h"

namespace sftp {

class Reader {
 public:
  // sizeHint: the file's size as last seen, 0 when unknown.
  explicit Reader(std::unique_ptr<File> file, std::uint64_t offset = 0, std::uint64_t sizeHint = 0);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Fills out with the next bytes of the file, waiting only while nothing
  // has arrived yet; 0 at the end of the file. After a failure every later
  // call returns the same failure.
  common::Result<std::size_t> Read(const common::Token& token, std::span<std::uint8_t> out);
  // Closes the file: a Read blocked in another thread fails at once.
  common::Status Close(const common::Token& token) { return file_->Close(token); }
  File& file() { return *file_; }
  // Bytes handed out so far, plus the starting offset.
  std::uint64_t Offset() const { return offset_; }

 private:
  struct InFlight {
    std::uint64_t offset;
    std::uint32_t len;
    Session::CallPtr call;
  };
  common::Status fillWindow(const common::Token& token);
  // Waits for the oldest request and takes its answer in.
  common::Status takeFront(const common::Token& token);
  common::Error failWith(common::Error err);

  std::unique_ptr<File> file_;
  Session& session_;
  std::deque<InFlight> queue_;
  std::uint64_t next_;    // offset of the next request to send
  std::uint64_t offset_;  // offset of the next byte to hand out
  bool eof_ = false;
  const std::uint64_t sizeHint_;
  // Data came from at or past sizeHint_: the file grew, so read on.
  bool grew_ = false;
  std::optional<common::Error> err_;
  Reply current_;
  std::size_t pos_ = 0;
  std::size_t window_;
  std::size_t maxWindow_;
};

}  // namespace sftp
