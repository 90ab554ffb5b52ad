#include "shell/gtk/page_settings.h"

#include <webkit2/webkit2.h>

namespace shell::gtk {

void ApplyPageSettings(WebKitSettings* settings) {
  // Accelerated compositing gives the web process an OpenGL context of its
  // own with its buffers (on a machine without a GPU, Mesa's llvmpipe draws
  // them in memory): about 70 MiB of the window's private memory at idle,
  // and no faster for a page without animation, canvas or video, whose
  // start and screen switches measured as fast or faster without it.
  // WebKit 2.50 still opens an EGL display in both processes (it aborts
  // without one), so Mesa itself stays loaded.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace shell::gtk
