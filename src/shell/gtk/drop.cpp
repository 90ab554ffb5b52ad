#include "shell/gtk/drop.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

#include <nlohmann/json.hpp>

#include "files/paths.h"

namespace shell::gtk {

std::vector<std::string> DroppedPaths(const char* const* uris) {
  std::vector<std::string> paths;
  for (const char* const* uri = uris; uri && *uri; ++uri) {
    gchar* host = nullptr;
    gchar* name = g_filename_from_uri(*uri, &host, nullptr);
    bool local =
        name && (!host || std::string_view(host) == "localhost" || std::string_view(host) == g_get_host_name());
    // Cleaned first, since an exact form must name a clean path; a folder's
    // address may end in "/".
    if (local) {
      if (auto clean = files::cleanLocal(name)) paths.push_back(files::toPathArg(*clean, files::Side::Local));
    }
    g_free(name);
    g_free(host);
  }
  return paths;
}

std::string DesktopDropScript(double x, double y, const std::vector<std::string>& paths) {
  nlohmann::json detail = {{"x", x}, {"y", y}, {"paths", paths}};
  // JSON is valid JavaScript. ASCII-only output leaves no U+2028 or U+2029,
  // which older engines took for line ends inside a string.
  return std::string("window.dispatchEvent(new CustomEvent('") + kDesktopDropEvent +
         "', { detail: " + detail.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + " }));";
}

namespace {

// WebKit connects its drop handlers while the view is constructed, so they
// run before any handler connected later, and its drag-motion and drag-drop
// handlers claim every drag, which ends the emission there. So WebKit's
// handlers of the four drag signals are blocked and ours take their place;
// a drag that is not ours is emitted again with only WebKit's unblocked.
struct Relay {
  guint signal = 0;
  std::vector<gulong> webkit;
  gulong ours = 0;

  void takeOver(GtkWidget* view, const char* name, GCallback handler, gpointer data) {
    signal = g_signal_lookup(name, GTK_TYPE_WIDGET);
    auto unblocked = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED);
    while (gulong id = g_signal_handler_find(view, unblocked, signal, 0, nullptr, nullptr, nullptr)) {
      g_signal_handler_block(view, id);
      webkit.push_back(id);
    }
    ours = g_signal_connect(view, name, handler, data);
  }

  template <class... Args>
  void toWebKit(GtkWidget* view, Args... args) {
    g_signal_handler_block(view, ours);
    for (gulong id : webkit) g_signal_handler_unblock(view, id);
    g_signal_emit(view, signal, 0, args...);
    for (gulong id : webkit) g_signal_handler_block(view, id);
    g_signal_handler_unblock(view, ours);
  }
};

struct Interception {
  Relay motion, leave, drop, received;
};

GdkAtom uriList() { return gdk_atom_intern_static_string("text/uri-list"); }

// A drag the view did not start (its own drags have it as their source
// widget) that offers a list of files. Both are fixed for a drag's life, so
// every signal of one drag gets the same answer.
bool fromDesktop(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context)) return false;
  return g_list_find(gdk_drag_context_list_targets(context), uriList()) != nullptr;
}

// An upload copies. Accepting a move would let the file manager delete the
// originals once the drop succeeds, so a drag that cannot copy is refused.
bool canCopy(GdkDragContext* context) { return (gdk_drag_context_get_actions(context) & GDK_ACTION_COPY) != 0; }

gboolean onMotion(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* self = static_cast<Interception*>(data);
  if (!fromDesktop(context)) {
    gboolean handled = FALSE;
    self->motion.toWebKit(view, context, x, y, time, &handled);
    return handled;
  }
  gdk_drag_status(context, canCopy(context) ? GDK_ACTION_COPY : static_cast<GdkDragAction>(0), time);
  return TRUE;
}

// GTK also sends drag-leave just before drag-drop; nothing is kept between
// the signals of a drag, so there is nothing to clear for ours.
void onLeave(GtkWidget* view, GdkDragContext* context, guint time, gpointer data) {
  auto* self = static_cast<Interception*>(data);
  if (!fromDesktop(context)) self->leave.toWebKit(view, context, time);
}

gboolean onDrop(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* self = static_cast<Interception*>(data);
  if (!fromDesktop(context)) {
    gboolean handled = FALSE;
    self->drop.toWebKit(view, context, x, y, time, &handled);
    return handled;
  }
  if (!canCopy(context)) {
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  // The list arrives in drag-data-received, with the drop point.
  gtk_drag_get_data(view, context, uriList(), time);
  return TRUE;
}

void onReceived(GtkWidget* view, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection, guint info,
                guint time, gpointer data) {
  auto* self = static_cast<Interception*>(data);
  if (!fromDesktop(context)) {
    self->received.toWebKit(view, context, x, y, selection, info, time);
    return;
  }
  gchar** uris = gtk_selection_data_get_uris(selection);
  std::vector<std::string> paths = DroppedPaths(uris);
  g_strfreev(uris);
  gtk_drag_finish(context, paths.empty() ? FALSE : TRUE, FALSE, time);
  if (paths.empty()) return;
  // Widget pixels are CSS pixels times the zoom level.
  double zoom = webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view));
  std::string script = DesktopDropScript(x / zoom, y / zoom, paths);
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

void InterceptDesktopDrops(WebKitWebView* view) {
  auto* self = new Interception{};
  GtkWidget* widget = GTK_WIDGET(view);
  g_object_set_data_full(G_OBJECT(view), "zevrin-desktop-drops", self,
                         [](gpointer p) { delete static_cast<Interception*>(p); });
  self->motion.takeOver(widget, "drag-motion", G_CALLBACK(onMotion), self);
  self->leave.takeOver(widget, "drag-leave", G_CALLBACK(onLeave), self);
  self->drop.takeOver(widget, "drag-drop", G_CALLBACK(onDrop), self);
  self->received.takeOver(widget, "drag-data-received", G_CALLBACK(onReceived), self);
}

}  // namespace shell::gtk
