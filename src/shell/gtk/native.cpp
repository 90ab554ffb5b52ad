#include "shell/native.h"

#include "shell/gtk/window.h"

namespace shell {

bool HasNativeWindow() { return true; }

bool NativeWindowAvailable() { return gtk::DisplayAvailable(); }

common::Status RunNativeWindow(app::App& app) { return gtk::Run(app); }

std::string_view NativeWindowHelp() {
  return "Without --browser the program opens its window, or starts in browser mode\n"
         "when no display is available.";
}

}  // namespace shell
