/*
 * Starts helper processes for window tests and turns asynchronous web view calls into blocking
 * ones. Everything that waits goes through SpinUntil, which keeps dispatching GTK events while a
 * condition is polled. The two starters share one routine that launches a child, watches its
 * output file for an address and hands both back together. Evaluate and Snapshot start a request,
 * spin until its callback marks a stack record done, then return what the callback stored there.
 */
#include "ui/window_harness.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace uitest {

bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds succeeds even with a zero
  // limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The iteration must not block, or a quiet loop would delay the next look at the condition and
    // the deadline. The thread sleeps only when no event was dispatched.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}

namespace {

// Starts argv with its stdout in `out` and waits for the last complete line
// that `accept` takes.
std::optional<Served> startAnnouncing(const std::vector<std::string>& argv, const fs::path& out,
                                      const std::function<bool(const std::string&)>& accept, const char* what) {
  auto child = support::ChildProcess::Spawn(argv, {}, out);
  if (!child) return std::nullopt;
  std::string address;
  bool ready = SpinUntil([&] {
    // The file is reopened and read from the top on each poll, so text the child has added since
    // the last look is seen.
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (accept(line)) address = line;
    }
    return !address.empty();
  }, 20s);
  // Returning here destroys the local child handle, so a process that never announced itself does
  // not outlive the call.
  if (!ready) {
    ADD_FAILURE() << what << " did not start";
    return std::nullopt;
  }
  return Served{std::move(*child), address};
}

}  // namespace

std::optional<Served> StartXvfb(const fs::path& dir) {
  // Xvfb writes its display number to stdout once it accepts clients; its
  // warnings share the file.
  auto served = startAnnouncing(
      {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}, dir / "xvfb.out",
      [](const std::string& line) {
        // The empty check is needed because searching an empty line also yields npos and would
        // pass as a number.
        return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
      },
      "Xvfb");
  // The announced number 99, for example, becomes the display name ":99".
  if (served) served->address = ":" + served->address;
  return served;
}

std::optional<Served> StartSessionBus(const fs::path& dir) {
  // No service folders: nothing installed on the machine (a real desktop
  // portal, say) is started on this bus behind the test's back.
  fs::path config = dir / "bus.conf";
  // The stream is a temporary that closes at the end of this statement, so the whole configuration
  // is on disk before the daemon starts.
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" << (dir / "bus").string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  // Without forking, the daemon stays the very process that the returned handle owns.
  return startAnnouncing({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                          "--print-address=1"},
                         dir / "bus.out", [](const std::string& line) { return line.starts_with("unix:"); },
                         "dbus-daemon");
}

std::string Evaluate(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    std::string text;
    std::string error;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
        if (value) {
          char* s = jsc_value_to_string(value);
          // The converted string is a fresh allocation, copied and then freed with g_free.
          o->text = s;
          g_free(s);
          g_object_unref(value);
        } else {
          o->error = err ? err->message : "no value";
          if (err) g_error_free(err);
        }
        o->done = true;
      },
      &out);
  EXPECT_TRUE(SpinUntil([&] { return out.done; })) << "the page did not answer";
  // A script error is recorded without stopping the test, and the caller receives empty text.
  EXPECT_EQ(out.error, "");
  return out.text;
}

cairo_surface_t* Snapshot(WebKitWebView* view, const fs::path& dir, const std::string& name) {
  struct Out {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } out;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        o->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        o->done = true;
      },
      &out);
  EXPECT_TRUE(SpinUntil([&] { return out.done; })) << "no snapshot";
  if (out.surface && !dir.empty()) {
    fs::create_directories(dir);
    cairo_surface_write_to_png(out.surface, (dir / (name + ".png")).c_str());
  }
  return out.surface;
}

uint32_t Pixel(cairo_surface_t* surface, int x, int y) {
  // Pending drawing must reach the image memory before it is read directly.
  cairo_surface_flush(surface);
  // The stride counts bytes per row, so the row is found in bytes before the cast lets x count
  // whole pixels. With a stride of 4480, row 500 begins at byte 2240000.
  auto* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
  // The mask drops the alpha byte: 0xfff8f9fb gives 0xf8f9fb. Coordinates are not checked, so they
  // must lie inside the image.
  return reinterpret_cast<uint32_t*>(row)[x] & 0xffffff;
}

}  // namespace uitest
