// Files and folders dropped on the window from other programs, such as the
// desktop's file manager. WebKit's own answer to a dropped file is to load
// it in place of the page; here the drop's local paths go to the page as a
// 'zevrin-desktop-drop' event instead, and the page decides what a drop on
// each pane means. Drags the page started itself, and drags that carry no
// file list, stay WebKit's, so the page's pane-to-pane drag keeps working.
//
// Owner: everything here runs on the GTK main thread. The interception
// belongs to the web view it is attached to and goes with it; while it
// lives, WebKit's own drop handlers on that view run only when it hands a
// drag on to them.
#pragma once

#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace shell::gtk {

// The event the page listens for.
inline constexpr const char* kDesktopDropEvent = "zevrin-desktop-drop";

// The local files a dropped text/uri-list names, as path arguments
// (files/paths.h): the file: URIs of this computer (no host, "localhost" or
// this host's name), percent-decoded, in the order of the list; other URIs
// are left out. A name that JSON text cannot carry unchanged (bytes that
// are not UTF-8, a control character) travels in its exact form, as it does
// in every listing the page gets, so the upload reads the very file.
std::vector<std::string> DroppedPaths(const char* const* uris);

// The script that announces a drop at (x, y), in CSS pixels of the
// viewport, to the page. Paths must be UTF-8, as DroppedPaths gives them.
std::string DesktopDropScript(double x, double y, const std::vector<std::string>& paths);

// Takes file drags from other programs over from WebKit on view. Call once,
// right after the view is made.
void InterceptDesktopDrops(WebKitWebView* view);

}  // namespace shell::gtk
