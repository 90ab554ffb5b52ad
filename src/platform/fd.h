// An owned operating-system descriptor (a file or a socket). Exactly one
// UniqueFd owns a descriptor at a time; moving hands the ownership on, and the
// last owner closes it.
#pragma once

#include <utility>

#include "common/result.h"

namespace platform {

class UniqueFd;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      (void)Close();
      fd_ = other.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { (void)Close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it; the caller owns it then.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor (once); the close error, if any.
  common::Status Close();

 private:
  int fd_ = -1;
};

// A connected byte-stream socket, owned like any other descriptor.
using Socket = UniqueFd;

// A second descriptor for the same open file (close-on-exec), or -1.
int DupFd(int fd);

}  // namespace platform
