// Manager is the registry of tunnels, one per profile id, that the
// application core talks to. Lock order: the Manager's mutex before a
// Tunnel's; no tunnel code takes the Manager's mutex, and the Manager never
// holds its mutex while a tunnel starts or stops.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"
#include "platform/system_events.h"
#include "tunnel/config.h"

namespace tunnel {

class Tunnel;

class Manager {
 public:
  Manager();
  ~Manager();

  // Starts the profile's tunnel and returns when its first outcome is known:
  // its status, and the error of a failed first connection (or a validation
  // error or PortInUseError with an empty status). An active tunnel for the
  // id is left as it is and its status returned.
  std::pair<Status, std::optional<common::Error>> Start(const common::Token& token, const Config& config);
  // Stops the tunnel and waits until it has wound down.
  Status Stop(const std::string& id);
  // Stops every tunnel in parallel and waits for all.
  void StopAll();
  Status StatusOf(const std::string& id) const;
  std::vector<Status> Statuses() const;
  bool HasActive() const;
  // Hands a system event to every tunnel (Tunnel::OnSystemEvent).
  void OnSystemEvent(platform::SystemEvent event);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels_;
  // Ids whose tunnel is inside its Start: overlapping Starts for the id
  // return its status instead of replacing it, and its port counts as taken.
  std::set<std::string> starting_;
};

}  // namespace tunnel
