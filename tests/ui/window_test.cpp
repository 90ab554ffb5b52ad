// The native window under a private Xvfb: the real App over a temporary
// configuration folder, the page from the program's own scheme, one bridge
// call made by the page, a snapshot that must show the connections screen,
// the switch to the Files screen, the question asked before closing
// while a tunnel to a real sshd runs, and files dragged from another
// program and dropped on the window.
// GTK lives on the test's thread, which spins the main loop itself.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/bridge.h"
#include "shell/gtk/drop.h"
#include "shell/gtk/window.h"
#include "support/files.h"
#include "support/process.h"
#include "support/services.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "ui/desktop_drag.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the GTK main loop until done() or the time is up.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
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
  std::string evaluate(const std::string& body) {
    struct Out {
      bool done = false;
      std::string text;
      std::string error;
    } out;
    webkit_web_view_call_async_javascript_function(
        window_->view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* o = static_cast<Out*>(data);
          GError* err = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
          if (value) {
            char* s = jsc_value_to_string(value);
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
    EXPECT_TRUE(spinUntil([&] { return out.done; })) << "the page did not answer";
    EXPECT_EQ(out.error, "");
    return out.text;
  }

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

uint32_t pixel(cairo_surface_t* s, int x, int y) {
  cairo_surface_flush(s);
  auto* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  return reinterpret_cast<uint32_t*>(row)[x] & 0xffffff;
}

TEST_F(NativeWindow, ShowsTheConnectionsScreenAndAnswersTheBridge) {
  EXPECT_STREQ(gtk_window_get_title(window_->window()), "Zevrin Connect");
  EXPECT_TRUE(gtk_window_get_resizable(window_->window()));
  waitForScreen();

  // One call through the bound object, as the page makes them.
  std::string answer = evaluate(
      "const list = await window.zevrin.connect.App.ListProfiles();"
      "let refused = '';"
      "try { await window.zevrin.connect.App.Connect('only-one-argument'); } catch (e) { refused = typeof e; }"
      "return JSON.stringify({ list, refused, listText: document.querySelector('#list').innerText.trim(),"
      " heading: document.querySelector('#main h2').innerText, href: location.href });");
  auto reply = nlohmann::json::parse(answer);
  EXPECT_EQ(reply["list"], nlohmann::json::array());
  EXPECT_EQ(reply["refused"], "string") << "a rejection carries plain text";
  EXPECT_EQ(reply["listText"], "No saved connections.");
  EXPECT_EQ(reply["heading"], "Add a connection");
  EXPECT_EQ(reply["href"], "zevrin://app/");

  // Nothing but the program's page loads in the view.
  evaluate("location.href = 'http://127.0.0.1:9/elsewhere'; return ''");
  spinUntil([] { return false; }, 500ms);
  EXPECT_EQ(evaluate("return location.href"), "zevrin://app/");

  // The page's security policy holds in the window: a style attribute is
  // not applied, while the page's own style sheet is (the snapshot below).
  EXPECT_NE(evaluate("const d = document.createElement('div'); d.setAttribute('style', 'width: 123px');"
                     "document.body.append(d); const w = getComputedStyle(d).width; d.remove(); return w"),
            "123px");

  int width = 0, height = 0;
  gtk_window_get_size(window_->window(), &width, &height);
  EXPECT_EQ(width, 1120);
  EXPECT_EQ(height, 740);

  cairo_surface_t* shot = snapshot("window-connections");
  ASSERT_NE(shot, nullptr);
  ASSERT_EQ(cairo_image_surface_get_format(shot), CAIRO_FORMAT_ARGB32);
  // The sidebar is white, the main region the page background, and the
  // screen has the many colours of drawn text, not one blank fill.
  EXPECT_EQ(pixel(shot, 140, 500), 0xffffffu);
  EXPECT_EQ(pixel(shot, 700, 600), 0xf8f9fbu);
  std::set<uint32_t> colours;
  for (int y = 0; y < cairo_image_surface_get_height(shot); y += 3) {
    for (int x = 0; x < cairo_image_surface_get_width(shot); x += 3) colours.insert(pixel(shot, x, y));
  }
  EXPECT_GT(colours.size(), 50u);
  cairo_surface_destroy(shot);
}

TEST_F(NativeWindow, SwitchesToTheFilesScreen) {
  waitForScreen();
  evaluate("document.querySelector('#nav-files').click(); return ''");
  // The screen lists the local home folder as soon as it is mounted.
  ASSERT_TRUE(spinUntil([&] {
    return evaluate("return String(Boolean(document.querySelector('#main.files-main .files-app #list-local') && "
                    "document.querySelector('#path-local').value))") == "true";
  })) << "the Files screen never listed the local side";
  auto page = nlohmann::json::parse(evaluate(
      "const text = (s) => document.querySelector(s).innerText.trim();"
      "return JSON.stringify({ active: document.querySelector('#nav-files').classList.contains('active'),"
      " status: text('#files-connection'), local: document.querySelector('#pane-local').textContent,"
      " remote: text('#list-remote'),"
      " path: document.querySelector('#path-local').value });"));
  EXPECT_EQ(page["active"], true);
  EXPECT_EQ(page["status"], "Not connected");
  EXPECT_NE(page["local"].get<std::string>().find("Local computer"), std::string::npos) << page.dump();
  EXPECT_EQ(page["remote"], "Open a server to browse files.");
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(page["path"], home);
  cairo_surface_t* shot = snapshot("window-files");
  ASSERT_NE(shot, nullptr);
  cairo_surface_destroy(shot);
}

// Watches for the close question and answers it with one of its buttons.
struct CloseQuestion {
  std::string answerWith;
  bool seen = false;
  std::string title, text, defaultLabel;
  std::vector<std::string> buttons;

  static gboolean look(gpointer data) {
    auto* q = static_cast<CloseQuestion*>(data);
    GList* tops = gtk_window_list_toplevels();
    GtkWidget* dialog = nullptr;
    for (GList* l = tops; l; l = l->next) {
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) dialog = GTK_WIDGET(l->data);
    }
    g_list_free(tops);
    if (!dialog) return G_SOURCE_CONTINUE;
    q->seen = true;
    q->title = gtk_window_get_title(GTK_WINDOW(dialog));
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    q->text = text ? text : "";
    g_free(text);
    int answer = -1;
    for (int i = 0;; ++i) {
      GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), i);
      if (!b) break;
      q->buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(b)));
      if (q->buttons.back() == q->answerWith) answer = i;
      if (gtk_widget_has_default(b)) q->defaultLabel = q->buttons.back();
    }
    gtk_dialog_response(GTK_DIALOG(dialog), answer);
    return G_SOURCE_REMOVE;
  }
};

TEST_F(NativeWindow, AsksBeforeClosingWhileATunnelIsActive) {
  waitForScreen();
  auto sshd = support::Sshd::Start();
  ASSERT_NE(sshd, nullptr);
  if (!sshd->password()) GTEST_SKIP() << support::kPasswordLoginSkipMessage;
  auto service = support::HttpServer::Start();
  ASSERT_NE(service, nullptr);

  // Connect a tunnel through the same method table the page uses.
  auto call = [&](const char* method, nlohmann::json args) {
    auto reply = app::Call(*app_, method, args);
    EXPECT_TRUE(reply && reply->ok) << method << ": " << (reply ? reply->error : "no such method");
    return reply ? reply->result : nlohmann::ordered_json();
  };
  int localPort = support::ClosedPort();
  auto saved = call("SaveProfile", {{{"name", "Closing"}, {"type", "backup"}, {"sshHost", "127.0.0.1"},
                                     {"sshPort", sshd->port()}, {"username", sshd->user()},
                                     {"authMethod", "password"}, {"remotePort", service->port()},
                                     {"localPort", localPort}},
                                    nlohmann::json::object()});
  std::string id = saved["profile"]["id"];
  nlohmann::json secret = {{"password", *sshd->password()}};
  auto first = call("Connect", {id, secret});
  ASSERT_TRUE(first["needsHostApproval"].get<bool>()) << first.dump();
  call("ApproveHostKey", {id, first["fingerprint"]});
  auto second = call("Connect", {id, secret});
  ASSERT_TRUE(second["ok"].get<bool>()) << second.dump();
  ASSERT_TRUE(app_->core()->HasActiveTunnels());

  // "Cancel" keeps the window and the tunnel.
  CloseQuestion cancel{.answerWith = "Cancel"};
  g_timeout_add(50, CloseQuestion::look, &cancel);
  window_->RequestClose();
  ASSERT_TRUE(spinUntil([&] { return cancel.seen; }));
  spinUntil([] { return false; }, 300ms);
  EXPECT_EQ(cancel.title, "Quit Zevrin Connect");
  EXPECT_EQ(cancel.text, "One or more SSH tunnels are still active. Disconnect them and quit?");
  EXPECT_EQ(cancel.buttons, (std::vector<std::string>{"Disconnect and Quit", "Cancel"}));
  EXPECT_EQ(cancel.defaultLabel, "Cancel");
  EXPECT_TRUE(window_->IsOpen());
  EXPECT_TRUE(app_->core()->HasActiveTunnels());

  // "Disconnect and Quit" stops the tunnel and lets the window close.
  CloseQuestion quit{.answerWith = "Disconnect and Quit"};
  g_timeout_add(50, CloseQuestion::look, &quit);
  window_->RequestClose();
  ASSERT_TRUE(spinUntil([&] { return quit.seen && !window_->IsOpen(); }));
  EXPECT_FALSE(app_->core()->HasActiveTunnels());
}

// ---- files dropped from other programs ---------------------------------------

using json = nlohmann::json;

// The page's side of a drop is the Files screen's; these tests also listen
// for the event themselves and keep what it carried, and mark the page so
// that a reload shows.
constexpr const char* kListenForDrops =
    "window.seenDrops = [];"
    "window.addEventListener('zevrin-desktop-drop', (e) => window.seenDrops.push(e.detail));"
    "window.notReloaded = true; return ''";

class DesktopDrop : public NativeWindow {
 protected:
  // Shows the Files screen with its local side listed.
  void openFiles() {
    waitForScreen();
    evaluate("document.querySelector('#nav-files').click(); return ''");
    ASSERT_TRUE(spinUntil([&] {
      return evaluate("return String(Boolean(document.querySelector('#path-local').value))") == "true";
    })) << "the Files screen never listed the local side";
  }

  // Where a drop on the middle of the page's element lands: on the screen,
  // and in the view's own pixels.
  struct Point {
    int screenX, screenY, viewX, viewY;
  };
  Point middleOf(const std::string& selector) {
    auto rect = json::parse(evaluate("const r = document.querySelector(" + json(selector).dump() +
                                     ").getBoundingClientRect();"
                                     "return JSON.stringify([r.left + r.width / 2, r.top + r.height / 2])"));
    double zoom = webkit_web_view_get_zoom_level(window_->view());
    Point p{};
    p.viewX = static_cast<int>(rect[0].get<double>() * zoom);
    p.viewY = static_cast<int>(rect[1].get<double>() * zoom);
    GtkWidget* view = GTK_WIDGET(window_->view());
    GtkWidget* top = gtk_widget_get_toplevel(view);
    int inTopX = 0, inTopY = 0, originX = 0, originY = 0;
    gtk_widget_translate_coordinates(view, top, p.viewX, p.viewY, &inTopX, &inTopY);
    gdk_window_get_origin(gtk_widget_get_window(top), &originX, &originY);
    p.screenX = originX + inTopX;
    p.screenY = originY + inTopY;
    return p;
  }

  std::unique_ptr<uitest::DesktopDrag> dragOf(const std::string& target, const std::string& bytes,
                                               uitest::DesktopDrag::Offer offer = {}) {
    return std::make_unique<uitest::DesktopDrag>(
        dir_->path(), target, bytes, [](const std::function<bool()>& done) { return spinUntil(done); }, offer);
  }

  json seenDrops() { return json::parse(evaluate("return JSON.stringify(window.seenDrops)")); }

  // The page is still the one that was loaded, at its own address.
  void expectPageInPlace() {
    EXPECT_EQ(evaluate("return String(window.notReloaded === true)"), "true") << "the page was loaded again";
    EXPECT_EQ(evaluate("return location.href"), "zevrin://app/");
  }

  static std::string rowSelector(const std::string& side, const fs::path& path) {
    return "#list-" + side + " .file-row[data-path=" + json(path.string()).dump() + "]";
  }
  bool rowShown(const std::string& side, const fs::path& path) {
    return evaluate("return String(Boolean(document.querySelector(" + json(rowSelector(side, path)).dump() + ")))") ==
           "true";
  }

  // Types a folder into a pane's path field; true once `entry` is listed.
  bool openFolder(const std::string& side, const fs::path& folder, const fs::path& entry) {
    evaluate("const f = document.querySelector('#path-" + side + "'); f.value = " + json(folder.string()).dump() +
             "; f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return ''");
    return spinUntil([&] { return rowShown(side, entry); });
  }
};

std::string uriOf(const fs::path& p, const char* host = nullptr) {
  gchar* uri = g_filename_to_uri(p.c_str(), host, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

TEST_F(DesktopDrop, HandsTheDroppedFilesToThePage) {
  openFiles();
  evaluate(kListenForDrops);
  // What each dropped address reaches the page as: a local path as it is,
  // whatever JSON text must escape in it; one whose name JSON text cannot
  // carry (a control character, bytes that are not UTF-8) in the exact form
  // every listing of the program uses (files/paths.h); a folder's address
  // ending in "/" cleaned; nothing for an address of another computer.
  fs::path from = dir_->path() / "from";
  fs::create_directories(from / "a folder");
  auto exact = [](const fs::path& p) {
    std::string out = "\x01";
    for (unsigned char c : p.string()) {
      out += "0123456789abcdef"[c >> 4];
      out += "0123456789abcdef"[c & 15];
    }
    return out;
  };
  struct Dropped {
    std::string uri;
    std::string arg;  // "" when left out
  };
  std::vector<Dropped> dropped = {
      {uriOf(from / "drop me.txt", "localhost"), (from / "drop me.txt").string()},
      {uriOf(from / "a folder") + "/", (from / "a folder").string()},
      {uriOf(from / "say \"hi\" \\ back\\slash"), (from / "say \"hi\" \\ back\\slash").string()},
      {uriOf(from / "caf\xc3\xa9 \xe2\x80\xa8.txt"), (from / "caf\xc3\xa9 \xe2\x80\xa8.txt").string()},
      {uriOf(from / "two\nlines"), exact(from / "two\nlines")},
      {uriOf(from / "latin\xe9.txt"), exact(from / "latin\xe9.txt")},
      {"https://example.invalid/page", ""},
      {"file://elsewhere.invalid/etc/hosts", ""},
  };
  std::string list;
  json expected = json::array();
  for (const Dropped& d : dropped) {
    list += d.uri + "\r\n";
    if (!d.arg.empty()) expected.push_back(d.arg);
  }

  auto drag = dragOf("text/uri-list", list);
  Point at = middleOf("#list-remote");
  // The window takes a desktop drop as a copy, never a move, whose success
  // would have the file manager delete the originals.
  EXPECT_EQ(drag->DropAt(at.screenX, at.screenY, "copy"), "end copy dropped");
  ASSERT_TRUE(spinUntil([&] { return seenDrops().size() == 1; })) << seenDrops().dump();
  json detail = seenDrops()[0];
  EXPECT_EQ(detail["paths"], expected);
  EXPECT_EQ(detail["x"], at.viewX);
  EXPECT_EQ(detail["y"], at.viewY);
  EXPECT_EQ(evaluate("return String(Boolean(document.elementFromPoint(" + detail["x"].dump() + ", " +
                     detail["y"].dump() + ").closest('#list-remote')))"),
            "true");
  expectPageInPlace();

  // A drag that can only move is refused: a move that succeeds has the
  // file manager delete the originals.
  drag = dragOf("text/uri-list", uriOf(from / "drop me.txt") + "\r\n", uitest::DesktopDrag::Offer::MoveOnly);
  std::string moved = drag->DropAt(at.screenX, at.screenY, "");
  EXPECT_TRUE(moved.starts_with("end none")) << moved;
  EXPECT_EQ(seenDrops().size(), 1u);

  // Zoomed in, the drop point is still given in the page's CSS pixels.
  webkit_web_view_set_zoom_level(window_->view(), 1.25);
  at = middleOf("#list-local");
  drag = dragOf("text/uri-list", uriOf(from / "a folder") + "\r\n");
  EXPECT_EQ(drag->DropAt(at.screenX, at.screenY, "copy"), "end copy dropped");
  ASSERT_TRUE(spinUntil([&] { return seenDrops().size() == 2; })) << seenDrops().dump();
  detail = seenDrops()[1];
  EXPECT_EQ(detail["paths"], json::array({(from / "a folder").string()}));
  EXPECT_NEAR(detail["x"].get<double>(), at.viewX / 1.25, 0.01);
  EXPECT_NEAR(detail["y"].get<double>(), at.viewY / 1.25, 0.01);
  EXPECT_EQ(evaluate("return String(Boolean(document.elementFromPoint(" + detail["x"].dump() + ", " +
                     detail["y"].dump() + ").closest('#list-local')))"),
            "true");
  expectPageInPlace();
}

// Every address the view is asked to load, whatever the answer.
class LoadsAsked {
 public:
  LoadsAsked() : signal_(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW)) {
    hook_ = g_signal_add_emission_hook(signal_, 0, seen, this, nullptr);
  }
  ~LoadsAsked() { g_signal_remove_emission_hook(signal_, hook_); }
  std::vector<std::string> uris;

 private:
  static gboolean seen(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    auto* self = static_cast<LoadsAsked*>(data);
    if (g_value_get_enum(&params[2]) == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&params[1]));
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
      self->uris.emplace_back(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    }
    return TRUE;
  }
  guint signal_;
  gulong hook_;
};

TEST_F(DesktopDrop, ADropThatIsNotOfFilesLeavesThePageInPlace) {
  openFiles();
  evaluate(kListenForDrops);
  LoadsAsked loads;
  struct Case {
    const char* name;
    std::string target, bytes;
    // The window's answer the drag waits for before letting go ("" for
    // none), and what the source hears at the end ("" when it is WebKit's
    // business).
    const char* answer;
    const char* end;
    // The address WebKit is expected to try to load for the drop.
    const char* load;
  };
  const Case cases[] = {
      // Taken by the window as a desktop drag, and refused for having no
      // file in it: nothing reaches WebKit or the page.
      {"addresses that are not files", "text/uri-list", "https://example.invalid/\r\nzevrin://app/\r\n", "copy",
       "end copy failed", ""},
      // WebKit's: it loads a dropped link in place of the page, which the
      // window refuses even for an address of the page's own.
      {"a link to the page's own address", "_NETSCAPE_URL", "zevrin://app/elsewhere\nElsewhere", "copy",
       "end copy dropped", "zevrin://app/elsewhere"},
      {"text", "text/plain", "file:///etc/hosts", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loads.uris.clear();
    auto drag = dragOf(c.target, c.bytes);
    Point at = middleOf("#list-remote");
    std::string end = drag->DropAt(at.screenX, at.screenY, c.answer);
    if (*c.end) {
      EXPECT_EQ(end, c.end);
    } else {
      EXPECT_TRUE(end.starts_with("end ")) << end;
    }
    if (*c.load) {
      EXPECT_TRUE(spinUntil([&] { return !loads.uris.empty(); })) << "the drop asked for no load";
      EXPECT_EQ(loads.uris, std::vector<std::string>{c.load});
    }
    EXPECT_EQ(seenDrops(), json::array());
    expectPageInPlace();
  }
  EXPECT_EQ(loads.uris, std::vector<std::string>{}) << "a later load";
}

TEST_F(DesktopDrop, ThePagesOwnDragBetweenThePanesStaysThePages) {
  openFiles();
  evaluate(kListenForDrops);
  fs::path page = dir_->path() / "page";
  fs::create_directories(page);
  support::WriteFile(page / "row file.txt", "x");
  ASSERT_TRUE(openFolder("local", page, page / "row file.txt"));

  // A row dragged onto the other pane is a drag the view started, which
  // the window leaves to WebKit and the page. The page starts it, then
  // WebKit's window side takes the pointer; moves before that are lost.
  bool begun = false;
  gulong onBegin = g_signal_connect(window_->view(), "drag-begin",
                                    G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer flag) {
                                      *static_cast<bool*>(flag) = true;
                                    }),
                                    &begun);
  Point row = middleOf(rowSelector("local", page / "row file.txt"));
  Point remote = middleOf("#list-remote");
  uitest::MovePointer(row.screenX, row.screenY);
  uitest::PressButton(true);
  for (int step = 1; step <= 4; ++step) uitest::MovePointer(row.screenX + 5 * step, row.screenY + 2 * step);
  EXPECT_TRUE(spinUntil([&] { return begun; })) << "the page's drag never began";
  g_signal_handler_disconnect(window_->view(), onBegin);
  uitest::MovePointer((row.screenX + remote.screenX) / 2, row.screenY);
  uitest::MovePointer(remote.screenX + 2, remote.screenY + 2);
  uitest::MovePointer(remote.screenX, remote.screenY);
  // WebKit tells the page about a drag as the pointer moves, so the hand
  // that holds it over the pane keeps moving a little.
  int nudge = 0;
  EXPECT_TRUE(spinUntil([&] {
    uitest::MovePointer(remote.screenX + (++nudge % 2), remote.screenY);
    return evaluate("return String(document.querySelector('#pane-remote').classList.contains('drop-target'))") ==
           "true";
  })) << "the page never saw its drag over the remote pane";
  uitest::PressButton(false);
  // Without a server the page's drop answers as its Upload button does.
  EXPECT_TRUE(spinUntil([&] {
    return evaluate("return document.querySelector('#files-banner').innerText").find(
               "Open a server before uploading.") != std::string::npos;
  })) << "the page's drop never ran";
  EXPECT_EQ(seenDrops(), json::array());
  expectPageInPlace();
}

// Random bytes, zeros among them, that a transfer must keep exactly.
std::string someBytes(size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<char>(i % 97 == 0 ? 0 : seed >> 16);
  }
  return out;
}

bool sameFile(const fs::path& p, const std::string& bytes) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && fs::file_size(p, ec) == bytes.size() && support::ReadFile(p) == bytes;
}

TEST_F(DesktopDrop, UploadsWhatIsDroppedOnTheRemotePaneAndOpensItOnTheLocalPane) {
  auto sshd = support::Sshd::Start({.hostKeyTypes = {"ed25519"}});
  ASSERT_NE(sshd, nullptr);
  if (!sshd->password()) GTEST_SKIP() << support::kPasswordLoginSkipMessage;
  auto call = [&](const char* method, json args) {
    auto reply = app::Call(*app_, method, args);
    EXPECT_TRUE(reply && reply->ok) << method << ": " << (reply ? reply->error : "no such method");
    return reply ? json(reply->result) : json();
  };
  auto saved = call("SaveProfile", {{{"name", "Drops"}, {"type", "backup"}, {"sshHost", "127.0.0.1"},
                                     {"sshPort", sshd->port()}, {"username", sshd->user()},
                                     {"authMethod", "password"}, {"remotePort", 22}, {"localPort", 0}},
                                    json::object()});
  std::string id = saved["profile"]["id"];
  json secret = {{"password", *sshd->password()}};
  auto first = call("FilesConnect", {id, secret});
  ASSERT_TRUE(first["needsHostApproval"].get<bool>()) << first.dump();
  call("ApproveHostKey", {id, first["fingerprint"]});
  ASSERT_TRUE(call("FilesConnect", {id, secret})["ok"].get<bool>());

  // The server's folder, and a file and a folder with a file in it on the
  // desktop.
  support::TempDir share;
  support::GiveToUser(share.path(), sshd->user());
  support::WriteFile(share / "already here.txt", "");
  support::GiveToUser(share / "already here.txt", sshd->user());
  fs::path from = dir_->path() / "from";
  fs::create_directories(from / "a folder");
  const std::string fileBytes = someBytes(300000, 2), innerBytes = someBytes(5, 3), latinBytes = someBytes(900, 4);
  support::WriteFile(from / "drop me.txt", fileBytes);
  support::WriteFile(from / "a folder" / "inner file.bin", innerBytes);
  // A name in the old Latin-1 encoding, which the page gets in exact form.
  support::WriteFile(from / "latin\xe9.txt", latinBytes);

  openFiles();
  evaluate(kListenForDrops);
  ASSERT_TRUE(openFolder("remote", share.path(), share / "already here.txt"));

  Point remote = middleOf("#list-remote");
  // A file and a folder from the desktop, dropped on the remote pane, go
  // to its folder as they are.
  auto drag = dragOf("text/uri-list", uriOf(from / "drop me.txt") + "\r\n" + uriOf(from / "a folder") + "\r\n" +
                                         uriOf(from / "latin\xe9.txt") + "\r\n");
  EXPECT_EQ(drag->DropAt(remote.screenX, remote.screenY, "copy"), "end copy dropped");
  EXPECT_TRUE(spinUntil([&] {
    return sameFile(share / "drop me.txt", fileBytes) && sameFile(share / "a folder" / "inner file.bin", innerBytes) &&
           sameFile(share / "latin\xe9.txt", latinBytes);
  }, 60s)) << evaluate("return document.querySelector('#files-queue').innerText");
  EXPECT_TRUE(spinUntil([&] { return rowShown("remote", share / "a folder"); }));
  EXPECT_EQ(fs::exists(from / "drop me.txt"), true) << "a copy leaves the original";

  // Dropped on the local pane, a folder opens there; a file shows selected
  // in its folder. The transfer queue grows into the panes' space as it
  // fills, so the drop aims once it shows every transfer finished.
  EXPECT_TRUE(spinUntil([&] {
    std::string queue = evaluate("return document.querySelector('#files-queue').innerText");
    return queue.find("Completed") != std::string::npos && queue.find("Running") == std::string::npos &&
           queue.find("Queued") == std::string::npos;
  })) << evaluate("return document.querySelector('#files-queue').innerText");
  Point local = middleOf("#list-local");
  drag = dragOf("text/uri-list", uriOf(from / "a folder") + "\r\n");
  EXPECT_EQ(drag->DropAt(local.screenX, local.screenY, "copy"), "end copy dropped");
  EXPECT_TRUE(spinUntil([&] { return rowShown("local", from / "a folder" / "inner file.bin"); }));
  EXPECT_EQ(evaluate("return document.querySelector('#path-local').value"), (from / "a folder").string());
  drag = dragOf("text/uri-list", uriOf(from / "drop me.txt") + "\r\n");
  EXPECT_EQ(drag->DropAt(local.screenX, local.screenY, "copy"), "end copy dropped");
  EXPECT_TRUE(spinUntil([&] {
    return evaluate("const r = document.querySelector(" + json(rowSelector("local", from / "drop me.txt")).dump() +
                    "); return String(Boolean(r) && r.getAttribute('aria-selected'))") == "true";
  }));
  EXPECT_EQ(seenDrops().size(), 3u);
  expectPageInPlace();
}

}  // namespace
