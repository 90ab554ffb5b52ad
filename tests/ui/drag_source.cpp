// Another program's side of a drag, for the window tests: a small window at
// a given place on the screen that offers one target, filled with the bytes
// of a file, as a desktop's file manager offers text/uri-list. It must be a
// process of its own: GTK knows a drag between two windows of one process
// by its source widget, and the window treats such a drag as its own.
//
// Usage: ui_drag_source X Y TARGET DATA_FILE [move]
// With "move" the drag offers to move only; otherwise copy, move and link,
// as file managers do.
// It prints, one line each: "ready" once its window is on the screen,
// "begin" when a drag starts, "action NAME" whenever the destination's
// answer changes, and "end NAME dropped|failed" before it exits.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string bytes;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

const char* actionName(GdkDragAction action) {
  switch (action) {
    case GDK_ACTION_COPY:
      return "copy";
    case GDK_ACTION_MOVE:
      return "move";
    case GDK_ACTION_LINK:
      return "link";
    case GDK_ACTION_ASK:
      return "ask";
    default:
      return "none";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s X Y TARGET DATA_FILE [move]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[4], std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  bytes = content.str();
  gtk_init(&argc, &argv);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 80, 40);
  // Without a window manager the asked-for place is where the window goes.
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);

  GtkTargetEntry target{argv[3], 0, 0};
  auto actions =
      argc == 6 ? GDK_ACTION_MOVE : static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK);
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, actions);
  g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer) {
                     say("begin");
                     g_signal_connect(context, "action-changed",
                                      G_CALLBACK(+[](GdkDragContext*, GdkDragAction a, gpointer) {
                                        say(std::string("action ") + actionName(a));
                                      }),
                                      nullptr);
                   }),
                   nullptr);
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
                     gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                            reinterpret_cast<const guchar*>(bytes.data()),
                                            static_cast<gint>(bytes.size()));
                   }),
                   nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer) {
                     say(std::string("end ") + actionName(gdk_drag_context_get_selected_action(context)) +
                         (gdk_drag_drop_succeeded(context) ? " dropped" : " failed"));
                     gtk_main_quit();
                   }),
                   nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     say("ready");
                     return FALSE;
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
