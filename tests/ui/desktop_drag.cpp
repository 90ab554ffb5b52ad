/*
 * Injects pointer motion and button events through XTEST on GDK's own X connection.
 */
#include "ui/desktop_drag.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace uitest {

void MovePointer(int x, int y) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  // Unflushed, the request could sit in Xlib's buffer while the caller waits.
  XFlush(display);
}

void PressButton(bool down) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XTestFakeButtonEvent(display, 1, down ? True : False, CurrentTime);
  XFlush(display);
}

}  // namespace uitest
