// What the native window tests share: a private Xvfb, a private D-Bus
// session, and driving the GTK main loop from the test's thread while the
// page in a web view is asked questions or photographed.
// Owner: the test's thread owns GTK, the main loop and the children started
// here; each child is a ChildProcess that ends with its owner.
#pragma once

#include <cairo.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/process.h"

typedef struct _WebKitWebView WebKitWebView;

namespace uitest {

// Runs the GTK main loop until done() or the time is up.
bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A child that serves something at an address once it is ready.
struct Served {
  support::ChildProcess process;
  std::string address;
};

// Starts Xvfb; address is the display name (":N"). Output goes to dir.
std::optional<Served> StartXvfb(const std::filesystem::path& dir);
// Starts a D-Bus session bus of its own listening in dir; address is what
// DBUS_SESSION_BUS_ADDRESS takes.
std::optional<Served> StartSessionBus(const std::filesystem::path& dir);

// Runs an async function body in the page and returns its result as text;
// a failure of the script fails the test.
std::string Evaluate(WebKitWebView* view, const std::string& body);

// A snapshot of the visible page, also written as dir/name.png when dir is
// not empty. The caller destroys the surface.
cairo_surface_t* Snapshot(WebKitWebView* view, const std::filesystem::path& dir, const std::string& name);

// The colour of one pixel of an ARGB32 surface, as 0xRRGGBB.
uint32_t Pixel(cairo_surface_t* surface, int x, int y);

}  // namespace uitest
