// How a log message becomes one line of the log file, the same on every
// system: the OS files write the line, this decides its text.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Appends text with its control characters escaped: \n and \r by name, the
// other C0 controls but the tab and DEL as \xNN, and the Unicode line and
// paragraph separators and NEL, which some viewers break lines at, as \uNNNN.
void AppendOneLine(std::string& out, std::string_view text);

}  // namespace platform
