// The native window under a private Xvfb: the real App over a temporary
// configuration folder, the page from the program's own scheme, one bridge
// call made by the page, a snapshot that must show the connections screen,
// the switch to the Files screen, and the question asked before closing
// while a tunnel to a real sshd runs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/bridge.h"
#include "support/services.h"
#include "support/sshd.h"
#include "ui/native_window.h"

using namespace std::chrono_literals;
using uitest::NativeWindow;
using uitest::spinUntil;

namespace {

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

}  // namespace
