// How the window's web view is set up to hold little memory: the page is a
// small form-and-list interface from the program itself, so WebKit's
// drawing runs without OpenGL compositing. bench/memory_bench measures what
// each setting here buys (bench/README.md); one that does not show in its
// numbers does not belong here.
//
// Called on the main thread while the window is built; it only sets
// properties of the view's settings object, which the view owns.
#pragma once

typedef struct _WebKitSettings WebKitSettings;

namespace shell::gtk {

void ApplyPageSettings(WebKitSettings* settings);

}  // namespace shell::gtk
