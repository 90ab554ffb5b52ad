// std::filesystem paths from and to the program's own strings, which are
// UTF-8 on every system. A path made from a std::string reads it in the
// system's narrow encoding, which on Windows is the ANSI code page, so a
// name such as "Grüße" would come out garbled; going through char8_t keeps
// every name as it is on both systems.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace common {

std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string Utf8FromPath(const std::filesystem::path& path);

}  // namespace common
