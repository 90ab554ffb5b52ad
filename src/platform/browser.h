// Opening a web address in the user's default browser. Only http and https
// addresses with a host are ever handed on; anything else is refused before
// the desktop sees it, so a stored or typed text can never start a program.
#pragma once

#include <string_view>

#include "common/result.h"

namespace platform {

// Fails with "refusing to open this address" when address is not an http or
// https URL with a host, and with "could not open the default browser" when
// the desktop cannot open it.
common::Status OpenBrowser(std::string_view address);

// True when address parses as a URL whose scheme (in any letter case) is http
// or https and whose host is not empty.
bool IsBrowserAddress(std::string_view address);

}  // namespace platform
