// Windows has no window of the program's own until the WebView2 SDK can be
// brought into the build; until then browser mode, opened as a Microsoft
// Edge app window, stands in for it.
#include "shell/native.h"

namespace shell {

bool HasNativeWindow() { return false; }

bool NativeWindowAvailable() { return false; }

common::Status RunNativeWindow(app::App&) {
  return common::Error("this build of Zevrin Connect has no window of its own; it runs in browser mode");
}

std::string_view NativeWindowHelp() {
  return "This build has no window of its own: it always runs in browser mode, opened\n"
         "as a Microsoft Edge app window where Edge is installed, else in the default\n"
         "browser.";
}

}  // namespace shell
