// The native window under a private Xvfb remembers where the user was on a
// server: the real App over a temporary configuration folder and a real
// sshd; the user opens the server on the Files screen and goes into a
// folder, closes the window and the program, and after a new start the same
// server opens in that folder.
// GTK lives on the test's thread, which spins the main loop itself.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/bridge.h"
#include "shell/gtk/window.h"
#include "ui/window_harness.h"
#include "support/files.h"
#include "support/keys.h"
#include "support/net.h"
#include "support/process.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the GTK main loop until done() or the time is up.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  return uitest::SpinUntil(done, limit);
}

// A JavaScript literal of a text.
std::string js(const std::string& text) { return nlohmann::json(text).dump(); }

class RemoteFolderWindow : public testing::Test {
 protected:
  void SetUp() override {
    // Xvfb writes its display number to stdout once it accepts clients.
    fs::path out = dir_.path() / "xvfb.out";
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
    setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ASSERT_TRUE(shell::gtk::DisplayAvailable());
  }

  void TearDown() override { close(); }

  // Starts the program and its window over the configuration folder.
  void start() {
    app_ = app::App::NewApp();
    ASSERT_EQ(app_->StartupError(), "");
    window_ = shell::gtk::Window::Open(*app_);
    ASSERT_NE(window_, nullptr);
    ASSERT_TRUE(spinUntil([&] {
      return evaluate("return String(Boolean(document.querySelector('#list') && "
                      "document.querySelector('#main').children.length))") == "true";
    })) << "the page never drew its screen";
  }

  // Closes the window as its close button does, then ends the program as
  // the shell's Run does.
  void close() {
    if (!window_) return;
    window_->RequestClose();
    EXPECT_TRUE(spinUntil([&] { return !window_->IsOpen(); })) << "the window did not close";
    app_->shutdown();
    window_->JoinCalls();
    window_.reset();
    spinUntil([] { return false; }, 200ms);
    app_.reset();
  }

  // Runs an async function body in the page and returns its result as text.
  std::string evaluate(const std::string& body) { return uitest::Evaluate(window_->view(), body); }

  bool pageHolds(const std::string& condition) {
    return spinUntil([&] { return evaluate("return String(Boolean(" + condition + "))") == "true"; });
  }

  std::string rowOf(const std::string& path) {
    return "[...document.querySelectorAll('#list-remote .file-row')].find((r) => r.dataset.path === " + js(path) +
           ")";
  }

  // Shows the Files screen and opens the server as the user does: chosen in
  // the list, Open, and the host key trusted when the page asks.
  void openServer(const std::string& id) {
    evaluate("document.querySelector('#nav-files').click(); return ''");
    ASSERT_TRUE(pageHolds("[...document.querySelectorAll('#files-server option')].some((o) => o.value === " + js(id) +
                          ")"))
        << "the Files screen never offered the server";
    evaluate("const s = document.querySelector('#files-server'); s.value = " + js(id) +
             "; s.dispatchEvent(new Event('change', { bubbles: true }));"
             "document.querySelector('#files-open').click(); return ''");
    ASSERT_TRUE(pageHolds("document.querySelector('#files-host-ok') || "
                          "document.querySelector('#files-connection').innerText.startsWith('Connected to')"))
        << evaluate("return document.querySelector('#files-banner').innerText");
    evaluate("document.querySelector('#files-host-ok')?.click(); return ''");
    ASSERT_TRUE(pageHolds("document.querySelector('#files-connection').innerText.startsWith('Connected to')"))
        << evaluate("return document.querySelector('#files-banner').innerText");
  }

  support::TempDir dir_;
  std::optional<support::ChildProcess> xvfb_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<shell::gtk::Window> window_;
};

TEST_F(RemoteFolderWindow, TheServerOpensInTheFolderTheUserLeftBeforeTheProgramEnded) {
  auto sshd = support::Sshd::Start();
  ASSERT_NE(sshd, nullptr);
  support::TempDir keys;
  const fs::path key = support::MakeKey(keys.path());
  ASSERT_TRUE(sshd->AuthorizeKey(key));
  support::TempDir share;
  support::GiveToUser(share.path(), sshd->user());
  fs::create_directories(share.path() / "project" / "inner");
  support::WriteFile(share.path() / "project" / "inner" / "notes.txt", "notes\n");
  for (const fs::path& p : {share.path() / "project", share.path() / "project" / "inner",
                            share.path() / "project" / "inner" / "notes.txt"}) {
    support::GiveToUser(p, sshd->user());
  }
  const std::string project = support::PeerPath(share.path() / "project");
  const std::string inner = support::PeerPath(share.path() / "project" / "inner");
  const std::string notes = support::PeerPath(share.path() / "project" / "inner" / "notes.txt");

  start();
  auto saved = app::Call(*app_, "SaveProfile",
                         {{{"name", "Files"}, {"type", "backup"}, {"sshHost", "127.0.0.1"}, {"sshPort", sshd->port()},
                           {"username", sshd->user()}, {"authMethod", "privatekey"}, {"privateKeyPath", key.string()},
                           {"remotePort", 8080}, {"localPort", support::FindFreePort()}},
                          nlohmann::json::object()});
  ASSERT_TRUE(saved && saved->ok) << (saved ? saved->error : "no such method");
  const std::string id = saved->result["profile"]["id"];

  openServer(id);
  // Into the folder as the user goes: the parent's path typed, then a double
  // click on the folder.
  evaluate("const f = document.querySelector('#path-remote'); f.value = " + js(project) +
           "; f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));"
           "return ''");
  ASSERT_TRUE(pageHolds(rowOf(inner))) << "the typed folder was never listed";
  evaluate("const r = " + rowOf(inner) + "; r.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })); return ''");
  ASSERT_TRUE(pageHolds(rowOf(notes) + " && document.querySelector('#path-remote').value === " + js(inner)));
  close();

  start();
  openServer(id);
  EXPECT_TRUE(pageHolds(rowOf(notes) + " && document.querySelector('#path-remote').value === " + js(inner)))
      << "the server opened in " << evaluate("return document.querySelector('#path-remote').value");
}

}  // namespace
