// What every OS's browser launch shares: the check that an address is a web
// address, and the page of a launch file. Only the implementations under
// platform/ include this.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// A page that forwards at once to address, sends no referrer, and offers a
// link should the browser not follow the refresh. address is escaped for
// an HTML attribute.
std::string LaunchPage(std::string_view address);

}  // namespace platform
