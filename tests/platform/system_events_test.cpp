// The system watcher against a real D-Bus daemon standing in for the system
// bus (DBUS_SYSTEM_BUS_ADDRESS, set before the watcher starts: it is one per
// process, so this test has a binary of its own): the test owns
// org.freedesktop.login1 there and emits PrepareForSleep as logind does
// around a sleep; a subscription hears "going to sleep" and "woke from
// sleep", and the same signal from another sender is not taken for
// logind's. The network events come through the test hook, which moves
// what NetworkAvailable says.
#include "platform/system_events.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using platform::SystemEvent;

struct Heard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SystemEvent> events;

  void add(SystemEvent e) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(e);
    cv.notify_all();
  }
  bool waitFor(SystemEvent e, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, limit, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  bool has(SystemEvent e) {
    std::lock_guard<std::mutex> g(mu);
    return std::find(events.begin(), events.end(), e) != events.end();
  }
};

// A bus connection of the test's own to the daemon at address.
GDBusConnection* connect(const std::string& address) {
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  EXPECT_NE(c, nullptr) << (err != nullptr ? err->message : "");
  if (err != nullptr) g_error_free(err);
  return c;
}

void ownName(GDBusConnection* c, const char* name) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "RequestName", g_variant_new("(su)", name, 0u), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  ASSERT_NE(r, nullptr) << (err != nullptr ? err->message : "");
  guint32 reply = 0;
  g_variant_get(r, "(u)", &reply);
  g_variant_unref(r);
  EXPECT_EQ(reply, 1u);  // the primary owner
}

void prepareForSleep(GDBusConnection* c, bool going) {
  GError* err = nullptr;
  EXPECT_TRUE(g_dbus_connection_emit_signal(c, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                            "PrepareForSleep", g_variant_new("(b)", going ? TRUE : FALSE), &err))
      << (err != nullptr ? err->message : "");
  if (err != nullptr) g_error_free(err);
  (void)g_dbus_connection_flush_sync(c, nullptr, nullptr);
}

TEST(SystemEvents, LogindsSleepSignalsAndTheNetworkHookReachASubscription) {
  support::TempDir dir;
  const auto addressFile = dir.path() / "address";
  auto daemon = support::ChildProcess::Spawn(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address"}, {}, addressFile);
  ASSERT_TRUE(daemon);
  std::string address;
  for (int i = 0; i < 200 && address.empty(); ++i) {
    std::ifstream in(addressFile);
    std::getline(in, address);
    if (address.empty()) std::this_thread::sleep_for(25ms);
  }
  ASSERT_FALSE(address.empty());
  ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1), 0);

  Heard heard;
  auto sub = platform::WatchSystem([&](SystemEvent e) { heard.add(e); });

  // Another sender's PrepareForSleep is not logind's.
  GDBusConnection* stranger = connect(address);
  ASSERT_NE(stranger, nullptr);
  GDBusConnection* logind = connect(address);
  ASSERT_NE(logind, nullptr);
  ownName(logind, "org.freedesktop.login1");

  // The watcher's match rule reaches the daemon in its own time: say it
  // until it is heard.
  bool asleep = false;
  for (int i = 0; i < 100 && !asleep; ++i) {
    prepareForSleep(stranger, true);
    prepareForSleep(logind, true);
    asleep = heard.waitFor(SystemEvent::Sleeping, 100ms);
  }
  ASSERT_TRUE(asleep);
  prepareForSleep(stranger, false);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(heard.has(SystemEvent::Woke));
  prepareForSleep(logind, false);
  EXPECT_TRUE(heard.waitFor(SystemEvent::Woke, 10s));

  EXPECT_TRUE(platform::NetworkAvailable());
  platform::InjectSystemEvent(SystemEvent::NetworkLost);
  EXPECT_FALSE(platform::NetworkAvailable());
  platform::InjectSystemEvent(SystemEvent::NetworkBack);
  EXPECT_TRUE(platform::NetworkAvailable());
  EXPECT_TRUE(heard.has(SystemEvent::NetworkLost));
  EXPECT_TRUE(heard.has(SystemEvent::NetworkBack));

  // Once the subscription is gone its handler hears nothing more.
  sub.reset();
  const std::size_t before = heard.events.size();
  platform::InjectSystemEvent(SystemEvent::NetworkChanged);
  EXPECT_EQ(heard.events.size(), before);
  EXPECT_STREQ(platform::SystemEventText(SystemEvent::Woke), "woke from sleep");

  g_object_unref(stranger);
  g_object_unref(logind);
}

}  // namespace
