// Text at the edge of the Windows API: the program speaks UTF-8 inside, the
// system's wide-character ("W") calls speak UTF-16. Paths and other names go
// through here on their way in and out.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace platform::win {

// UTF-8 to UTF-16. Bytes that are not UTF-8, or a NUL inside, fail with an
// error that says so: such a name cannot reach the system unchanged.
common::Result<std::wstring> Widen(std::string_view utf8);
// UTF-16 to UTF-8. A lone surrogate (which NTFS names may hold) becomes
// U+FFFD, so the result is always valid UTF-8.
std::string Narrow(std::wstring_view utf16);

}  // namespace platform::win
