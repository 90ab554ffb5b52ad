// The program's own window, on the systems whose build has one: GTK with
// WebKitGTK on Linux. The Windows build has none yet (the WebView2 SDK is
// not at hand) and always runs in browser mode; a WebView2 window comes in
// behind these same functions. main chooses through here and so never names
// a toolkit.
#pragma once

#include <string_view>

#include "app/app.h"
#include "common/result.h"

namespace shell {

// Whether this build has a window of its own at all. Without one, browser
// mode is the program's shell and --port and --no-open need no --browser.
bool HasNativeWindow();
// Whether the window can be opened now (on Linux: a display answers).
// Call from the main thread before RunNativeWindow.
bool NativeWindowAvailable();
// Runs app in the window until it closes or a termination request comes,
// then calls app.shutdown. The caller has called
// shell::web::CatchTerminationRequests first.
common::Status RunNativeWindow(app::App& app);
// The usage text's sentence on what happens without --browser.
std::string_view NativeWindowHelp();

}  // namespace shell
