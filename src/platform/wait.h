// Waiting on a descriptor with a cancellation token: the wait ends when the
// descriptor is ready, the time-out passes, or the token is done.
#pragma once

#include <chrono>
#include <optional>

#include "common/cancel.h"
#include "common/result.h"

namespace platform {

enum class Ready { Read, Write };

// Ok(true) when fd is ready, Ok(false) on time-out, the token's error when it
// ends the wait first, or the poll error.
common::Result<bool> WaitFd(const common::Token& token, int fd, Ready what,
                            std::optional<common::Clock::duration> timeout = std::nullopt);

}  // namespace platform
