// What a test reads about its own process to catch leaks and busy loops:
// the descriptors (handles on Windows) it holds, and the CPU time it used.
#pragma once

#include <chrono>
#include <cstddef>

namespace support {

// Open descriptors of this process (/proc/self/fd on Linux; the handle
// count on Windows). Only differences between two counts mean anything.
std::size_t OpenDescriptorCount();
// User plus system CPU time this process has used so far.
std::chrono::milliseconds ProcessCpuTime();

}  // namespace support
