// The subscriptions to system events, shared by every OS: the watcher of
// each OS and the test hook deliver here.
#include "platform/system_events.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace platform {
namespace {

// One subscription's handler; callMu is held while it runs, so that the end
// of the subscription waits for a call in progress.
struct entry {
  std::mutex callMu;
  bool active = true;  // callMu
  SystemEventHandler handler;
};

struct registry {
  std::mutex mu;
  std::map<int, std::shared_ptr<entry>> entries;  // mu
  int next = 0;                                    // mu
};

registry& subscriptions() {
  static registry r;
  return r;
}

std::atomic<bool> networkAvailable{true};

class subscription final : public Subscription {
 public:
  subscription(int id, std::shared_ptr<entry> e) : id_(id), entry_(std::move(e)) {}
  ~subscription() override {
    {
      registry& r = subscriptions();
      std::lock_guard<std::mutex> g(r.mu);
      r.entries.erase(id_);
    }
    std::lock_guard<std::mutex> g(entry_->callMu);
    entry_->active = false;
  }

 private:
  int id_;
  std::shared_ptr<entry> entry_;
};

}  // namespace

const char* SystemEventText(SystemEvent event) {
  switch (event) {
    case SystemEvent::Sleeping: return "going to sleep";
    case SystemEvent::Woke: return "woke from sleep";
    case SystemEvent::NetworkChanged: return "network changed";
    case SystemEvent::NetworkLost: return "network lost";
    case SystemEvent::NetworkBack: return "network back";
  }
  return "system event";
}

std::unique_ptr<Subscription> WatchSystem(SystemEventHandler handler) {
  detail::StartSystemWatcher();
  auto e = std::make_shared<entry>();
  e->handler = std::move(handler);
  registry& r = subscriptions();
  std::lock_guard<std::mutex> g(r.mu);
  const int id = r.next++;
  r.entries.emplace(id, e);
  return std::make_unique<subscription>(id, std::move(e));
}

bool NetworkAvailable() { return networkAvailable.load(); }

void InjectSystemEvent(SystemEvent event) { detail::DeliverSystemEvent(event); }

namespace detail {

void DeliverSystemEvent(SystemEvent event) {
  if (event == SystemEvent::NetworkLost) networkAvailable = false;
  if (event == SystemEvent::NetworkBack) networkAvailable = true;
  std::vector<std::shared_ptr<entry>> now;
  {
    registry& r = subscriptions();
    std::lock_guard<std::mutex> g(r.mu);
    for (const auto& [id, e] : r.entries) now.push_back(e);
  }
  for (const auto& e : now) {
    std::lock_guard<std::mutex> g(e->callMu);
    if (e->active) e->handler(event);
  }
}

}  // namespace detail
}  // namespace platform
