#include "tunnel/manager.h"

#include <thread>

#include "common/text.h"
#include "tunnel/tunnel.h"

namespace tunnel {

Manager::Manager() = default;

Manager::~Manager() { StopAll(); }

std::pair<Status, std::optional<common::Error>> Manager::Start(const common::Token& token, const Config& config) {
  std::shared_ptr<Tunnel> t;
  std::shared_ptr<Tunnel> replaced;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = tunnels_.find(config.ID);
    // A tunnel still inside its own Start counts as active: an overlapping
    // call must not replace it before its listener is even open.
    if (it != tunnels_.end() && (starting_.count(config.ID) != 0 || it->second->Active())) {
      return {it->second->Status(), std::nullopt};
    }
    // The clash check comes before validation, so a busy port is reported
    // as such whatever else is wrong with the config.
    for (const auto& [id, other] : tunnels_) {
      if (id == config.ID) continue;
      if ((starting_.count(id) != 0 || other->Active()) && other->LocalPort() == config.LocalPort) {
        return {Status{}, MakePortInUseError(common::JoinHostPort("127.0.0.1", config.LocalPort))};
      }
    }
    auto made = Tunnel::New(config);
    if (!made) return {Status{}, std::move(made).error()};
    t = std::move(*made);
    if (it != tunnels_.end()) {
      replaced = std::move(it->second);
      it->second = t;
    } else {
      tunnels_.emplace(config.ID, t);
    }
    starting_.insert(config.ID);
  }
  // The replaced tunnel has ended; dropping it joins what is left of its
  // threads, which must not happen under mu_.
  replaced.reset();

  common::Status started = t->Start(token);
  Status status = t->Status();
  {
    std::lock_guard<std::mutex> g(mu_);
    starting_.erase(config.ID);
  }
  if (!started) return {status, std::move(started).error()};
  return {status, std::nullopt};
}

Status Manager::Stop(const std::string& id) {
  std::shared_ptr<Tunnel> t;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = tunnels_.find(id);
    if (it == tunnels_.end()) return DefaultStatus(id);
    t = it->second;
  }
  (void)t->Stop();
  return t->Status();
}

void Manager::StopAll() {
  std::vector<std::shared_ptr<Tunnel>> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [id, t] : tunnels_) all.push_back(t);
  }
  std::vector<std::thread> stoppers;
  stoppers.reserve(all.size());
  for (auto& t : all) stoppers.emplace_back([t] { (void)t->Stop(); });
  for (auto& s : stoppers) s.join();
}

Status Manager::StatusOf(const std::string& id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) return DefaultStatus(id);
  return it->second->Status();
}

std::vector<Status> Manager::Statuses() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Status> out;
  out.reserve(tunnels_.size());
  for (const auto& [id, t] : tunnels_) out.push_back(t->Status());
  return out;
}

void Manager::OnSystemEvent(platform::SystemEvent event) {
  std::vector<std::shared_ptr<Tunnel>> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [id, t] : tunnels_) all.push_back(t);
  }
  for (const auto& t : all) t->OnSystemEvent(event);
}

bool Manager::HasActive() const {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& [id, t] : tunnels_) {
    if (t->Active()) return true;
  }
  return false;
}

}  // namespace tunnel
