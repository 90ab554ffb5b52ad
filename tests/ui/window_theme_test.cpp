// The native window follows the desktop's light or dark preference: under a
// private Xvfb and a private D-Bus session, the test itself plays the XDG
// desktop portal (org.freedesktop.portal.Settings) or, with no portal on the
// bus, GNOME's interface settings, and checks what the page sees
// (prefers-color-scheme and its computed background), what the view paints
// before the page, and that later changes reach an open window.
// GTK lives on the test's thread, which spins the main loop itself.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "shell/gtk/color_scheme.h"
#include "shell/gtk/window.h"
#include "support/temp_dir.h"
#include "ui/window_harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using uitest::SpinUntil;

namespace {

constexpr const char* kLightPage = "rgb(248, 249, 251)";
constexpr const char* kDarkPage = "rgb(16, 20, 27)";

constexpr const char* kPortalXml = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll"><arg type="as" direction="in"/><arg type="a{sa{sv}}" direction="out"/></method>
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// The desktop portal's Settings interface as xdg-desktop-portal serves it,
// on a connection of its own to the test's bus. Version 1 portals have no
// ReadOne and wrap Read's value in a second variant.
class FakePortal {
 public:
  enum class Version { One, Two };

  FakePortal(const std::string& busAddress, Version version, uint32_t scheme)
      : version_(version), scheme_(scheme) {
    GError* error = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_NE(conn_, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    if (!conn_) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
    static const GDBusInterfaceVTable vtable{onMethod, onGetProperty, nullptr, {}};
    registration_ = g_dbus_connection_register_object(conn_, "/org/freedesktop/portal/desktop",
                                                      node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    owner_ = g_bus_own_name_on_connection(
        conn_, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<FakePortal*>(data)->owned_ = true; },
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<FakePortal*>(data)->lost_ = true; }, this,
        nullptr);
    EXPECT_TRUE(SpinUntil([&] { return owned_ || lost_; }, 10s));
    EXPECT_TRUE(owned_) << "the test could not own the portal's name";
  }

  ~FakePortal() {
    for (GDBusMethodInvocation* held : held_) g_object_unref(held);
    if (!conn_) return;
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(conn_, registration_);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }

  // While held, reads get no answer until Release.
  void Hold() { holding_ = true; }
  void Release() {
    holding_ = false;
    for (GDBusMethodInvocation* held : held_) answer(held);  // takes the reference
    held_.clear();
  }

  // Changes the value and announces it as the portal does. Other keys of the
  // namespace are announced too, as a desktop announces its accent colour.
  void Change(uint32_t scheme) {
    scheme_ = scheme;
    emit("org.freedesktop.appearance", "accent-color", g_variant_new("(ddd)", 0.2, 0.4, 0.8));
    emit("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(scheme));
  }
  // A signal of the same shape for another namespace's key of the same name.
  void ChangeElsewhere(uint32_t scheme) { emit("org.example.other", "color-scheme", g_variant_new_uint32(scheme)); }

  const std::vector<std::string>& calls() const { return calls_; }

 private:
  void emit(const char* ns, const char* key, GVariant* value) {
    g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                  "SettingChanged", g_variant_new("(ssv)", ns, key, value), nullptr);
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

  void answer(GDBusMethodInvocation* invocation) {
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    g_variant_get(g_dbus_method_invocation_get_parameters(invocation), "(&s&s)", &ns, &key);
    if (std::string(ns) != "org.freedesktop.appearance" || std::string(key) != "color-scheme") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                 "Requested setting not found");
      return;
    }
    GVariant* value = g_variant_new_uint32(scheme_);
    if (std::string(g_dbus_method_invocation_get_method_name(invocation)) == "Read") value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }

  static void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                       GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    self->calls_.emplace_back(method);
    if (std::string(method) == "ReadOne" && self->version_ == Version::One) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "No such method \"ReadOne\"");
      return;
    }
    if (std::string(method) == "ReadAll") {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED, "not here");
      return;
    }
    if (self->holding_) {
      self->held_.push_back(invocation);
      g_object_ref(invocation);
      return;
    }
    self->answer(invocation);
  }

  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                                 gpointer data) {
    return g_variant_new_uint32(static_cast<FakePortal*>(data)->version_ == Version::One ? 1 : 2);
  }

  Version version_;
  uint32_t scheme_;
  GDBusConnection* conn_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  bool lost_ = false;
  bool holding_ = false;
  std::vector<GDBusMethodInvocation*> held_;
  std::vector<std::string> calls_;
};

// What the page sees and what the view paints under it.
struct Look {
  bool dark = false;
  std::string page;  // the body's computed background
  std::string view;  // the view's own background, shown before the page draws
  bool operator==(const Look&) const = default;
};

void PrintTo(const Look& l, std::ostream* os) {
  *os << "{dark " << l.dark << ", page " << l.page << ", view " << l.view << "}";
}

// One process-wide world: GTK may be initialised once per process, and the
// session bus and the settings backend that GIO picks are process-wide too.
struct World {
  std::unique_ptr<support::TempDir> dir;
  std::optional<uitest::Served> xvfb;
  std::optional<uitest::Served> bus;
};

World& world() {
  static World w;
  return w;
}

class ThemedWindow : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    World& w = world();
    if (w.dir) return;
    w.dir = std::make_unique<support::TempDir>();
    w.xvfb = uitest::StartXvfb(w.dir->path());
    w.bus = uitest::StartSessionBus(w.dir->path());
    if (!w.xvfb || !w.bus) return;
    setenv("DISPLAY", w.xvfb->address.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", w.bus->address.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (w.dir->path() / "config").c_str(), 1);
    // GNOME's settings from a file the test writes, not from the machine's
    // dconf database.
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    unsetenv("GTK_THEME");
  }

  void SetUp() override {
    ASSERT_TRUE(world().xvfb && world().bus) << "the private display or bus did not start";
  }

  void TearDown() override {
    if (app_) app_->shutdown();
    window_.reset();
    SpinUntil([] { return false; }, 200ms);
    app_.reset();
    portal_.reset();
    setGnome("default");
    unsetenv("GTK_THEME");
  }

  void startPortal(FakePortal::Version version, uint32_t scheme) {
    portal_ = std::make_unique<FakePortal>(world().bus->address, version, scheme);
  }

  // GNOME's color-scheme as the desktop would set it.
  void setGnome(const char* value) {
    GSettings* gnome = g_settings_new("org.gnome.desktop.interface");
    g_settings_set_string(gnome, "color-scheme", value);
    g_settings_sync();
    g_object_unref(gnome);
  }

  // GTK starts here, after a case has set its environment (GTK_THEME is
  // read when GTK starts).
  void openWindow(bool waitForPage = true) {
    ASSERT_TRUE(shell::gtk::DisplayAvailable());
    app_ = app::App::NewApp();
    ASSERT_EQ(app_->StartupError(), "");
    window_ = shell::gtk::Window::Open(*app_);
    ASSERT_NE(window_, nullptr);
    // The view's colour when the window first reaches the screen is what a
    // user sees before the page draws.
    GtkWidget* top = GTK_WIDGET(window_->window());
    if (gtk_widget_get_mapped(top)) {
      firstShown_ = viewColour();
    } else {
      g_signal_connect(top, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<ThemedWindow*>(data);
                         if (!self->firstShown_) self->firstShown_ = self->viewColour();
                       }),
                       this);
    }
    if (waitForPage) this->waitForPage();
  }

  std::string viewColour() {
    GdkRGBA rgba{};
    webkit_web_view_get_background_color(window_->view(), &rgba);
    auto byte = [](double c) { return std::to_string(static_cast<int>(c * 255 + 0.5)); };
    return "rgb(" + byte(rgba.red) + ", " + byte(rgba.green) + ", " + byte(rgba.blue) + ")";
  }

  void waitForPage() {
    ASSERT_TRUE(SpinUntil([&] {
      return uitest::Evaluate(window_->view(), "return String(Boolean(document.querySelector('#list') && "
                                               "document.querySelector('#main').children.length))") == "true";
    })) << "the page never drew its screen";
  }

  Look look() {
    auto page = nlohmann::json::parse(uitest::Evaluate(
        window_->view(), "return JSON.stringify({ dark: matchMedia('(prefers-color-scheme: dark)').matches,"
                         " page: getComputedStyle(document.body).backgroundColor })"));
    return Look{page["dark"].get<bool>(), page["page"].get<std::string>(), viewColour()};
  }

  static Look expected(bool dark) {
    return dark ? Look{true, kDarkPage, kDarkPage} : Look{false, kLightPage, kLightPage};
  }

  bool becomes(bool dark) {
    return SpinUntil([&] { return look() == expected(dark); }, 15s);
  }

  std::unique_ptr<FakePortal> portal_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<shell::gtk::Window> window_;
  std::optional<std::string> firstShown_;
};

struct StartCase {
  const char* name;
  std::optional<FakePortal::Version> portal;  // none: nobody owns the name
  uint32_t portalScheme;
  const char* gnome;
  const char* gtkTheme;  // GTK_THEME, or nullptr
  bool dark;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartsInTheDesktopScheme : public ThemedWindow, public testing::WithParamInterface<StartCase> {};

TEST_P(StartsInTheDesktopScheme, PageAndViewAgree) {
  const StartCase& c = GetParam();
  setGnome(c.gnome);
  if (c.gtkTheme) setenv("GTK_THEME", c.gtkTheme, 1);
  if (c.portal) startPortal(*c.portal, c.portalScheme);
  openWindow();
  EXPECT_TRUE(becomes(c.dark)) << "the window shows " << testing::PrintToString(look());
  // Already in the theme's colour when it first appeared: no white frame
  // before a dark page.
  ASSERT_TRUE(SpinUntil([&] { return firstShown_.has_value(); }, 10s)) << "the window never appeared";
  EXPECT_EQ(*firstShown_, c.dark ? kDarkPage : kLightPage);
  if (c.portal == FakePortal::Version::One) {
    EXPECT_EQ(portal_->calls(), (std::vector<std::string>{"ReadOne", "Read"}));
  } else if (c.portal) {
    EXPECT_EQ(portal_->calls(), (std::vector<std::string>{"ReadOne"}));
  }

  // What reaches the screen: the main region in the page's colour, the
  // sidebar in the surface colour of the theme.
  cairo_surface_t* shot =
      uitest::Snapshot(window_->view(), ZEVRIN_SCREENSHOTS, std::string("window-theme-") + c.name);
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(uitest::Pixel(shot, 700, 600), c.dark ? 0x10141bu : 0xf8f9fbu);
  EXPECT_EQ(uitest::Pixel(shot, 140, 500), c.dark ? 0x181d26u : 0xffffffu);
  cairo_surface_destroy(shot);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartsInTheDesktopScheme,
    testing::Values(
        StartCase{"portal-dark", FakePortal::Version::Two, 1, "default", nullptr, true},
        StartCase{"portal-light", FakePortal::Version::Two, 2, "prefer-dark", nullptr, false},
        StartCase{"portal-no-preference", FakePortal::Version::Two, 0, "prefer-dark", nullptr, false},
        StartCase{"portal-v1-dark", FakePortal::Version::One, 1, "default", nullptr, true},
        StartCase{"gnome-dark", std::nullopt, 0, "prefer-dark", nullptr, true},
        StartCase{"light-by-default", std::nullopt, 0, "default", nullptr, false},
        StartCase{"gtk-theme-dark", std::nullopt, 0, "default", "Adwaita:dark", true}),
    [](const testing::TestParamInfo<StartCase>& param) {
      std::string name = param.param.name;
      std::erase(name, '-');
      return name;
    });

TEST_F(ThemedWindow, FollowsThePortalWhileOpen) {
  startPortal(FakePortal::Version::Two, 2);
  openWindow();
  ASSERT_TRUE(becomes(false));

  portal_->Change(1);
  EXPECT_TRUE(becomes(true)) << testing::PrintToString(look());
  // The same key in another namespace is not the desktop's scheme.
  portal_->ChangeElsewhere(2);
  SpinUntil([] { return false; }, 300ms);
  EXPECT_EQ(look(), expected(true));
  portal_->Change(0);
  EXPECT_TRUE(becomes(false)) << testing::PrintToString(look());
}

TEST_F(ThemedWindow, FollowsGnomeWithoutAPortal) {
  openWindow();
  ASSERT_TRUE(becomes(false));
  setGnome("prefer-dark");
  EXPECT_TRUE(becomes(true)) << testing::PrintToString(look());
  setGnome("prefer-light");
  EXPECT_TRUE(becomes(false)) << testing::PrintToString(look());
}

TEST_F(ThemedWindow, ShowsWithoutWaitingForASilentPortal) {
  startPortal(FakePortal::Version::Two, 1);
  portal_->Hold();
  openWindow(false);
  // The window is up although the portal has not answered (well before the
  // read itself would time out), in the colours GTK prefers without it.
  ASSERT_TRUE(SpinUntil([&] { return gtk_widget_get_visible(GTK_WIDGET(window_->window())); }, 5s));
  EXPECT_FALSE(shell::gtk::GtkPrefersDark());
  GdkRGBA painted{};
  webkit_web_view_get_background_color(window_->view(), &painted);
  EXPECT_NEAR(painted.red, 0xf8 / 255.0, 0.002);
  ASSERT_TRUE(SpinUntil([&] { return !portal_->calls().empty(); }, 10s));
  EXPECT_EQ(portal_->calls(), (std::vector<std::string>{"ReadOne"}));
  // A late answer still applies.
  portal_->Release();
  waitForPage();
  EXPECT_TRUE(becomes(true)) << testing::PrintToString(look());
}

}  // namespace
