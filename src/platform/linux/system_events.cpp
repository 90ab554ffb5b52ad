// The system's events on Linux, from a GLib main loop on a thread of its
// own (its own main context, so that it neither needs nor disturbs the
// window's loop): logind's PrepareForSleep on the system bus (true before
// the sleep, false after the wake-up) and GIO's network monitor.
//
// The network counts as there until the monitor reports it gone: at start
// the monitor's answer is not taken, since one that sees no default route
// (a machine on loopback alone, a container) would keep every tunnel from
// dialling a server on this very machine.
#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/system_events.h"

namespace platform::detail {
namespace {

class watcher {
 public:
  watcher() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lk(mu_);
    readyCv_.wait(lk, [this] { return ready_; });
  }
  ~watcher() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  watcher(const watcher&) = delete;
  watcher& operator=(const watcher&) = delete;

 private:
  void run() {
    g_main_context_push_thread_default(ctx_);
    // Signals are dispatched to the context that is the thread's default
    // when they are subscribed to: this one.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    guint sleepSub = 0;
    if (bus != nullptr) {
      // The shared system bus connection would end the whole process with
      // SIGTERM when the bus goes away (a restarted dbus-daemon).
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      sleepSub = g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                                    "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                                    G_DBUS_SIGNAL_FLAGS_NONE, &watcher::onSleep, nullptr, nullptr);
    }
    GNetworkMonitor* monitor = g_network_monitor_get_default();
    const gulong netSub = g_signal_connect(monitor, "network-changed", G_CALLBACK(&watcher::onNetwork), this);
    {
      std::lock_guard<std::mutex> g(mu_);
      ready_ = true;
    }
    readyCv_.notify_all();
    g_main_loop_run(loop_);
    g_signal_handler_disconnect(monitor, netSub);
    if (bus != nullptr) {
      g_dbus_connection_signal_unsubscribe(bus, sleepSub);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(ctx_);
  }

  static void onSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      gpointer) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    gboolean going = FALSE;
    g_variant_get(params, "(b)", &going);
    DeliverSystemEvent(going ? SystemEvent::Sleeping : SystemEvent::Woke);
  }

  static void onNetwork(GNetworkMonitor*, gboolean available, gpointer self) {
    auto* w = static_cast<watcher*>(self);
    if (!available) {
      if (w->available_) {
        w->available_ = false;
        DeliverSystemEvent(SystemEvent::NetworkLost);
      }
      return;
    }
    if (!w->available_) {
      w->available_ = true;
      DeliverSystemEvent(SystemEvent::NetworkBack);
      return;
    }
    DeliverSystemEvent(SystemEvent::NetworkChanged);
  }

  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable readyCv_;
  bool ready_ = false;     // mu_
  bool available_ = true;  // the watcher thread's
};

}  // namespace

void StartSystemWatcher() {
  // One for the process, ended and joined as the process exits.
  static watcher w;
}

}  // namespace platform::detail
