// Carries the desktop's light or dark preference into GTK's settings, where
// WebKit reads it for the page's prefers-color-scheme. GTK 3 itself does not
// follow the preference that modern desktops publish, so the follower reads
// it from the XDG desktop portal on the session bus (Settings, namespace
// org.freedesktop.appearance, key color-scheme) without blocking, follows the
// portal's SettingChanged signal, and falls back to GNOME's
// org.gnome.desktop.interface color-scheme where no portal answers.
//
// Owner: a ColorSchemeFollower is made, used and destroyed on the thread that
// runs the GTK main loop, and every reply and signal arrives on that loop. It
// owns its bus connection reference, the signal subscription and the GNOME
// settings object; the destructor cancels what is pending and puts GTK's
// setting back as it found it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace shell::gtk {

// The portal's values of org.freedesktop.appearance color-scheme.
enum class ColorScheme { NoPreference = 0, PreferDark = 1, PreferLight = 2 };

// How long the window may wait for the first answer before it shows itself
// with whatever GTK prefers at that moment, counted from when the main loop
// is first free after start-up. A running portal answers in a few
// milliseconds; one that is stuck, or must first be started, may take
// longer, and its answer still applies when it comes.
inline constexpr std::chrono::milliseconds kFirstAnswerLimit{1000};

class ColorSchemeFollower {
 public:
  // Starts reading the preference. settled runs once on the main loop: when
  // the first answer has been applied to GTK's settings, when it is clear
  // that nobody answers, or after kFirstAnswerLimit, whichever comes first.
  static std::unique_ptr<ColorSchemeFollower> Start(std::function<void()> settled);
  ~ColorSchemeFollower();
  ColorSchemeFollower(const ColorSchemeFollower&) = delete;
  ColorSchemeFollower& operator=(const ColorSchemeFollower&) = delete;

  struct State;

 private:
  explicit ColorSchemeFollower(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// True when GTK's settings make WebKit draw dark: the application prefers a
// dark theme, or the theme is a dark variant (GTK_THEME ending in ":dark" or
// "-dark", else a theme name ending in "-dark"). These are the rules WebKitGTK
// applies, so the window's own colours can agree with the page's.
bool GtkPrefersDark();

}  // namespace shell::gtk
