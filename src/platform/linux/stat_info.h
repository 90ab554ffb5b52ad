// A file's details as the seam reports them, from what stat(2) answered;
// shared by the folder listing and the open files of a copy.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/local_fs.h"

namespace platform::linuxfs {

FileInfo InfoOfStat(const struct stat& st);

// Milliseconds since 1970 as the two timespecs futimens and utimensat take.
struct TimePair {
  struct timespec access;
  struct timespec mod;
};
TimePair TimesOf(std::int64_t accessMs, std::int64_t modMs);

}  // namespace platform::linuxfs
