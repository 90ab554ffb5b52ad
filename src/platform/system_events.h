// What the system tells about sleep and the network: the machine is about to
// sleep, it woke up, the network changed, went away or came back. Links that
// looked fine before a sleep are often dead after it, and a redial while
// there is no network only uses up a tunnel's attempts; these events let the
// tunnels and the file session check at once instead of waiting for their
// next keepalive.
//
// Threading: one watcher for the whole process, started by the first
// subscription and kept until the process ends, delivers every event on its
// own thread (on Linux a GLib main loop: logind's PrepareForSleep on the
// system bus and GIO's network monitor; Windows has no source yet). Handlers
// must return quickly and never wait on the network. A subscription's
// handler is not called any more once its Subscription is gone; dropping it
// waits for a call in progress, so never drop it from inside the handler.
#pragma once

#include <functional>
#include <memory>

namespace platform {

enum class SystemEvent { Sleeping, Woke, NetworkChanged, NetworkLost, NetworkBack };

// How status texts and the log name the event: "going to sleep", "woke from
// sleep", "network changed", "network lost", "network back".
const char* SystemEventText(SystemEvent event);

class Subscription {
 public:
  virtual ~Subscription() = default;
};

using SystemEventHandler = std::function<void(SystemEvent)>;

// Starts the watcher on first use.
std::unique_ptr<Subscription> WatchSystem(SystemEventHandler handler);

// Whether the system last said there is a network; true until it says
// otherwise (and where it never says).
bool NetworkAvailable();

// For tests: delivers event to every subscription on the caller's thread, as
// the watcher would.
void InjectSystemEvent(SystemEvent event);

namespace detail {
// The OS part: starts the watcher thread once, which hands what it sees to
// DeliverSystemEvent. Nothing on a system without a source.
void StartSystemWatcher();
void DeliverSystemEvent(SystemEvent event);
}  // namespace detail

}  // namespace platform
