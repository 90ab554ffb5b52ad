// The fixture of the native window tests: a private Xvfb that the test
// starts, the real App over a temporary configuration folder, and the
// program's window with the page from its own scheme. GTK lives on the
// test's thread, which spins the main loop itself.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/app.h"
#include "shell/gtk/window.h"
#include "ui/window_harness.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace uitest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the GTK main loop until done() or the time is up.
inline bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  return uitest::SpinUntil(done, limit);
}

class NativeWindow : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<support::TempDir>();
    // Xvfb writes its display number to stdout once it accepts clients; its
    // warnings share the file.
    fs::path out = dir_->path() / "xvfb.out";
    xvfb_ = support::ChildProcess::Spawn(
        {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}, {}, out);
    ASSERT_TRUE(xvfb_.has_value());
    std::string display;
    ASSERT_TRUE(spinUntil([&] {
      std::ifstream in(out);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) display = line;
      }
      return !display.empty();
    }, 20s)) << "Xvfb did not start";
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_->path() / "config").c_str(), 1);
    ASSERT_TRUE(shell::gtk::DisplayAvailable());
    app_ = app::App::NewApp();
    ASSERT_EQ(app_->StartupError(), "");
    window_ = shell::gtk::Window::Open(*app_);
    ASSERT_NE(window_, nullptr);
  }

  void TearDown() override {
    if (app_) app_->shutdown();
    window_.reset();
    spinUntil([] { return false; }, 200ms);
    app_.reset();
  }

  // Runs an async function body in the page and returns its result as text.
  std::string evaluate(const std::string& body) { return uitest::Evaluate(window_->view(), body); }

  // Waits until the connections screen has drawn its list.
  void waitForScreen() {
    ASSERT_TRUE(spinUntil([&] {
      return evaluate("return String(Boolean(document.querySelector('#list') && "
                      "document.querySelector('#main').children.length))") == "true";
    })) << "the page never drew its screen";
  }

  // A snapshot of the visible page, written under the build folder.
  cairo_surface_t* snapshot(const std::string& name) {
    cairo_surface_t* surface = nullptr;
    bool done = false;
    struct Ctx {
      cairo_surface_t** surface;
      bool* done;
    } ctx{&surface, &done};
    webkit_web_view_get_snapshot(
        window_->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* c = static_cast<Ctx*>(data);
          *c->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          *c->done = true;
        },
        &ctx);
    EXPECT_TRUE(spinUntil([&] { return done; }));
    if (surface) {
      fs::create_directories(ZEVRIN_SCREENSHOTS);
      cairo_surface_write_to_png(surface, (fs::path(ZEVRIN_SCREENSHOTS) / (name + ".png")).c_str());
    }
    return surface;
  }

  std::unique_ptr<support::TempDir> dir_;
  std::optional<support::ChildProcess> xvfb_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<shell::gtk::Window> window_;
};

}  // namespace uitest
