// The program's log file, "connect.log" in the configuration folder: one line
// per event with the local date and time in front, one rotated copy (the name
// + ".1") kept beside it. The file is rotated only when it is opened, that is
// once per start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/logger.h"
#include "common/result.h"

namespace platform {

// Logs at or above this size are moved to path + ".1" when opened.
inline constexpr std::int64_t kLogRotateSize = 1 << 20;

// Creates the log's folder (0700), rotates a large log, and opens the log for
// appending (created with mode 0600). The writer may be shared by any number
// of threads; each message is written whole under a lock of its own, and as
// one line: line breaks and other control characters inside it are escaped.
// The file stays open as long as the writer lives.
common::Result<std::shared_ptr<common::Logger>> OpenLog(const std::string& path);

}  // namespace platform
