#include "shell/gtk/color_scheme.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <optional>
#include <string_view>

namespace shell::gtk {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";
constexpr const char* kGnomeInterface = "org.gnome.desktop.interface";
// A portal that is started by this very call (D-Bus activation) may take a
// while; the window does not wait for it (kFirstAnswerLimit), the read does.
constexpr int kReadTimeoutMs = 10000;

// The portal answers with the value inside one variant (ReadOne) or, from
// portals older than version 2, inside two (Read).
std::optional<ColorScheme> schemeFromVariant(GVariant* value) {
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  std::optional<ColorScheme> scheme;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    switch (g_variant_get_uint32(inner)) {
      case 1: scheme = ColorScheme::PreferDark; break;
      case 2: scheme = ColorScheme::PreferLight; break;
      default: scheme = ColorScheme::NoPreference; break;
    }
  }
  g_variant_unref(inner);
  return scheme;
}

ColorScheme schemeFromGnome(GSettings* settings) {
  gchar* value = g_settings_get_string(settings, kColorSchemeKey);
  std::string_view v = value ? value : "";
  ColorScheme scheme = v == "prefer-dark"    ? ColorScheme::PreferDark
                       : v == "prefer-light" ? ColorScheme::PreferLight
                                             : ColorScheme::NoPreference;
  g_free(value);
  return scheme;
}

bool preferDarkSetting() {
  gboolean dark = FALSE;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  }
  return dark != FALSE;
}

void setPreferDark(bool dark) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings || preferDarkSetting() == dark) return;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

}  // namespace

struct ColorSchemeFollower::State : std::enable_shared_from_this<State> {
  std::function<void()> settled;  // emptied once it has run
  // The source that ends the wait for the first answer: first an idle
  // source, then the timer it starts.
  guint settleTimer = 0;
  // What the user's GTK configuration asked for before any answer; "no
  // preference" goes back to it.
  bool originalPreferDark = false;
  GCancellable* cancel = nullptr;
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  GSettings* gnome = nullptr;
  gulong gnomeHandler = 0;

  void apply(ColorScheme scheme) {
    setPreferDark(scheme == ColorScheme::PreferDark    ? true
                  : scheme == ColorScheme::PreferLight ? false
                                                       : originalPreferDark);
    settle();
  }

  void settle() {
    if (settleTimer) g_source_remove(settleTimer);
    settleTimer = 0;
    if (!settled) return;
    auto run = std::move(settled);
    settled = nullptr;
    run();
  }

  enum class Method { ReadOne, Read };
  void readPortal(Method method);
  void followGnome();
};

namespace {

using State = ColorSchemeFollower::State;
using Weak = std::weak_ptr<State>;

// Replies and signals carry a weak reference: a follower destroyed while a
// call is in flight is simply not there when its answer comes.
std::shared_ptr<State> lockData(gpointer data) { return static_cast<Weak*>(data)->lock(); }
void freeWeak(gpointer data) { delete static_cast<Weak*>(data); }

struct ReadCall {
  Weak state;
  State::Method method;
};

gboolean onSettleTimer(gpointer data) {
  if (auto state = lockData(data)) {
    state->settleTimer = 0;
    state->settle();
  }
  return G_SOURCE_REMOVE;
}

// The limit counts from here, when the work of starting up (the page's
// first loads among it) has let the loop go idle; a busy start-up must not
// use up the portal's time. Both sources run at low priority, so that an
// answer already waiting in the loop is taken first.
gboolean onLoopFree(gpointer data) {
  if (auto state = lockData(data)) {
    state->settleTimer = g_timeout_add_full(G_PRIORITY_LOW, static_cast<guint>(kFirstAnswerLimit.count()),
                                            onSettleTimer, new Weak(state), freeWeak);
  }
  return G_SOURCE_REMOVE;
}

void onSettingChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      gpointer data) {
  auto state = lockData(data);
  if (!state || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  if (std::string_view(ns) == kAppearance && std::string_view(key) == kColorSchemeKey) {
    if (auto scheme = schemeFromVariant(value)) state->apply(*scheme);
  }
  g_variant_unref(value);
}

// The GNOME settings object belongs to the state and is disconnected before
// the state goes, so the plain pointer is safe here.
void onGnomeChanged(GSettings* settings, const gchar*, gpointer data) {
  static_cast<State*>(data)->apply(schemeFromGnome(settings));
}

void onRead(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<ReadCall*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  auto state = call->state.lock();
  bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (state && !cancelled) {
    std::optional<ColorScheme> scheme;
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      scheme = schemeFromVariant(value);
      g_variant_unref(value);
    }
    if (scheme) {
      state->apply(*scheme);
    } else if (call->method == State::Method::ReadOne && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
      // ReadOne came with version 2 of the interface; older portals have Read.
      state->readPortal(State::Method::Read);
    } else {
      // No portal on this bus, or one that does not know the key: GNOME's
      // own setting is the next place a desktop keeps it.
      state->followGnome();
    }
  }
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
  delete call;
}

void onBus(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  auto state = lockData(data);
  freeWeak(data);
  if (error) g_error_free(error);
  if (!state) {
    if (bus) g_object_unref(bus);
    return;
  }
  if (!bus) {
    state->followGnome();
    return;
  }
  state->bus = bus;
  // Subscribed before the read, so that a change between the two is not lost.
  state->subscription = g_dbus_connection_signal_subscribe(
      bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearance, G_DBUS_SIGNAL_FLAGS_NONE,
      onSettingChanged, new Weak(state), freeWeak);
  state->readPortal(State::Method::ReadOne);
}

}  // namespace

void State::readPortal(Method method) {
  g_dbus_connection_call(bus, kPortalName, kPortalPath, kSettingsInterface,
                         method == Method::ReadOne ? "ReadOne" : "Read",
                         g_variant_new("(ss)", kAppearance, kColorSchemeKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, kReadTimeoutMs, cancel, onRead,
                         new ReadCall{weak_from_this(), method});
}

void State::followGnome() {
  // Looked up first: GSettings aborts the program on a schema or key that is
  // not installed, and outside GNOME neither need be.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kGnomeInterface, TRUE) : nullptr;
  if (schema && g_settings_schema_has_key(schema, kColorSchemeKey) && !gnome) {
    gnome = g_settings_new_full(schema, nullptr, nullptr);
    gnomeHandler = g_signal_connect(gnome, "changed::color-scheme", G_CALLBACK(onGnomeChanged), this);
  }
  if (schema) g_settings_schema_unref(schema);
  if (gnome) {
    apply(schemeFromGnome(gnome));
  } else {
    settle();
  }
}

std::unique_ptr<ColorSchemeFollower> ColorSchemeFollower::Start(std::function<void()> settled) {
  auto state = std::make_shared<State>();
  state->settled = std::move(settled);
  state->originalPreferDark = preferDarkSetting();
  state->cancel = g_cancellable_new();
  state->settleTimer = g_idle_add_full(G_PRIORITY_LOW, onLoopFree, new Weak(state), freeWeak);
  g_bus_get(G_BUS_TYPE_SESSION, state->cancel, onBus, new Weak(state));
  return std::unique_ptr<ColorSchemeFollower>(new ColorSchemeFollower(std::move(state)));
}

ColorSchemeFollower::ColorSchemeFollower(std::shared_ptr<State> state) : state_(std::move(state)) {}

ColorSchemeFollower::~ColorSchemeFollower() {
  State& s = *state_;
  s.settled = nullptr;
  if (s.settleTimer) g_source_remove(s.settleTimer);
  g_cancellable_cancel(s.cancel);
  g_object_unref(s.cancel);
  if (s.bus) {
    if (s.subscription) g_dbus_connection_signal_unsubscribe(s.bus, s.subscription);
    g_object_unref(s.bus);
  }
  if (s.gnome) {
    g_signal_handler_disconnect(s.gnome, s.gnomeHandler);
    g_object_unref(s.gnome);
  }
  setPreferDark(s.originalPreferDark);
}

bool GtkPrefersDark() {
  if (preferDarkSetting()) return true;
  auto darkName = [](std::string_view name) {
    return name.ends_with("-dark") || name.ends_with("-Dark") || name.ends_with(":dark");
  };
  // A theme named in the environment overrides the configured one.
  if (const char* env = g_getenv("GTK_THEME")) return darkName(env);
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-theme-name", &theme, nullptr);
  bool dark = theme && darkName(theme);
  g_free(theme);
  return dark;
}

}  // namespace shell::gtk
