// The system's events on Windows: sleep and wake-up from
// RegisterSuspendResumeNotification with a callback (Windows 8 and later),
// network changes from NotifyIpInterfaceChange. Both call back on threads of
// the system's pool; each event is queued to one thread of ours, which
// delivers them in order as on Linux, and a burst of interface changes (one
// change of network raises several) is one "network changed". The
// functions are looked up at run time, so a system without them (or Wine,
// whose versions may be stubs) runs on without events. Windows tells here
// of changes, not of the network being gone, so the network counts as
// always there.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/system_events.h"

namespace platform::detail {
namespace {

// DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS and the callback's type, as documented
// (mingw's headers do not have them).
using PowerCallback = ULONG(CALLBACK*)(PVOID context, ULONG type, PVOID setting);
struct notifySubscribeParameters {
  PowerCallback callback;
  PVOID context;
};
constexpr DWORD kDeviceNotifyCallback = 2;
constexpr ULONG kSuspend = 0x4;           // PBT_APMSUSPEND
constexpr ULONG kResumeAutomatic = 0x12;  // PBT_APMRESUMEAUTOMATIC, sent on every wake-up

using RegisterFn = HPOWERNOTIFY(WINAPI*)(HANDLE recipient, DWORD flags);
using UnregisterFn = BOOL(WINAPI*)(HPOWERNOTIFY handle);
using NotifyFn = NETIO_STATUS(WINAPI*)(ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK callback, PVOID context,
                                       BOOLEAN initial, HANDLE* handle);
using CancelFn = NETIO_STATUS(WINAPI*)(HANDLE handle);

template <class Fn>
Fn lookup(const wchar_t* module, const char* name) {
  HMODULE m = GetModuleHandleW(module);
  if (m == nullptr) m = LoadLibraryW(module);
  if (m == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

class watcher {
 public:
  watcher() {
    thread_ = std::thread([this] { run(); });
    register_ = lookup<RegisterFn>(L"user32.dll", "RegisterSuspendResumeNotification");
    unregister_ = lookup<UnregisterFn>(L"user32.dll", "UnregisterSuspendResumeNotification");
    if (register_ != nullptr && unregister_ != nullptr) power_ = register_(&params_, kDeviceNotifyCallback);
    notify_ = lookup<NotifyFn>(L"iphlpapi.dll", "NotifyIpInterfaceChange");
    cancel_ = lookup<CancelFn>(L"iphlpapi.dll", "CancelMibChangeNotify2");
    if (notify_ != nullptr && cancel_ != nullptr) {
      if (notify_(AF_UNSPEC, &watcher::onInterface, this, FALSE, &net_) != NO_ERROR) net_ = nullptr;
    }
  }
  ~watcher() {
    // No callback comes once these return.
    if (power_ != nullptr) unregister_(power_);
    if (net_ != nullptr) cancel_(net_);
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  watcher(const watcher&) = delete;
  watcher& operator=(const watcher&) = delete;

 private:
  static ULONG CALLBACK onPower(PVOID context, ULONG type, PVOID) {
    auto* w = static_cast<watcher*>(context);
    if (type == kSuspend) w->queue(SystemEvent::Sleeping);
    if (type == kResumeAutomatic) w->queue(SystemEvent::Woke);
    return 0;
  }
  static VOID NETIOAPI_API_ onInterface(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE type) {
    if (type == MibInitialNotification) return;
    static_cast<watcher*>(context)->queue(SystemEvent::NetworkChanged);
  }

  void queue(SystemEvent event) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (event == SystemEvent::NetworkChanged && !events_.empty() && events_.back() == event) return;
      events_.push_back(event);
    }
    cv_.notify_all();
  }

  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return done_ || !events_.empty(); });
      if (events_.empty()) return;
      const SystemEvent event = events_.front();
      events_.pop_front();
      lk.unlock();
      DeliverSystemEvent(event);
      lk.lock();
    }
  }

  notifySubscribeParameters params_{&watcher::onPower, this};
  RegisterFn register_ = nullptr;
  UnregisterFn unregister_ = nullptr;
  NotifyFn notify_ = nullptr;
  CancelFn cancel_ = nullptr;
  HPOWERNOTIFY power_ = nullptr;
  HANDLE net_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SystemEvent> events_;  // mu_
  bool done_ = false;               // mu_
  std::thread thread_;
};

}  // namespace

void StartSystemWatcher() {
  // One for the process, ended and joined as the process exits.
  static watcher w;
}

}  // namespace platform::detail
