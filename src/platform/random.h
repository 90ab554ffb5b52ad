// Bytes from the operating system's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace platform {

common::Status RandomBytes(std::span<std::uint8_t> out);
// n random bytes as 2n lower-case hexadecimal digits.
common::Result<std::string> RandomHex(std::size_t n);

}  // namespace platform
