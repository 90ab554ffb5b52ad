// Files dragged from another program and dropped on the native window, as
// a desktop's file manager drops them: the drag comes from a process of its
// own through the real XDND exchange, driven by XTEST pointer events under
// the fixture's Xvfb, onto the Files screen, against a real sshd where the
// drop uploads.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/bridge.h"
#include "support/files.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "ui/desktop_drag.h"
#include "ui/native_window.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using uitest::NativeWindow;
using uitest::spinUntil;

namespace {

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
