// The native window: GTK 3 with a WebKitGTK web view that shows the embedded
// UI from the program's own "zevrin:" scheme (no file, no network) and
// installs the bound object at window.zevrin.connect.App. Every call runs on
// a thread of its own through the shared method table (app/bridge.h); its
// answer goes back to the page on the GTK main thread.
//
// Owner: Window owns the GTK window with its web view, and every call
// thread it started; Close ends the window, the destructor joins the
// threads. Everything GTK is touched on the main thread only.
#pragma once

#include <memory>
#include <string>

#include "app/app.h"
#include "common/result.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace shell::gtk {

// The window's fixed settings.
inline constexpr const char* kTitle = "Zevrin Connect";
inline constexpr int kWidth = 1120;
inline constexpr int kHeight = 740;
inline constexpr int kMinWidth = 960;
inline constexpr int kMinHeight = 640;
// The program name GTK gives the window: its X11 WM_CLASS instance and its
// Wayland app id, which the desktop entry's StartupWMClass names. Set
// explicitly so that a renamed or symlinked binary still matches the entry.
inline constexpr const char* kProgramName = "zevrin-connect";
// The themed icon the desktop entry names, installed under hicolor.
inline constexpr const char* kIconName = "com.zevrin.Connect";
// The scheme and host the page is served from.
inline constexpr const char* kScheme = "zevrin";
inline constexpr const char* kPageAddress = "zevrin://app/";

// True when GTK can open a display; initialises GTK on the way. Call from
// the main thread before any other function here.
bool DisplayAvailable();

class Window {
 public:
  // Creates the window and starts loading the page; calls app.startup with
  // the window's context. GTK must be initialised (DisplayAvailable). app
  // must outlive the Window.
  static std::unique_ptr<Window> Open(app::App& app);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  GtkWindow* window() const;
  WebKitWebView* view() const;
  // False once the window has been destroyed (closed for good).
  bool IsOpen() const;
  // Asks to close the window as the window manager's close button does:
  // beforeClose decides.
  void RequestClose();
  // Waits for every call thread to finish.
  void JoinCalls();

  struct Impl;

 private:
  friend common::Status Run(app::App& app);
  explicit Window(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs the program's window until it is closed or SIGINT/SIGTERM arrives,
// then calls app.shutdown. Fails when no display can be opened. The caller
// has blocked SIGINT and SIGTERM in every thread (as main does first).
common::Status Run(app::App& app);

}  // namespace shell::gtk
