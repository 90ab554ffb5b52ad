// The configuration of one local port forward and the status the UI polls.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "sshclient/config.h"

namespace tunnel {

struct Config {
  std::string ID;  // profile id, the key in the Manager
  sshclient::Config SSH;
  std::string RemoteHost;
  long long RemotePort = 0;
  std::string LocalHost;  // empty means "127.0.0.1"; nothing else is allowed
  long long LocalPort = 0;
  std::chrono::milliseconds Keepalive{0};      // <= 0 means 30 s
  std::chrono::milliseconds ProbeTimeout{0};   // <= 0 means 5 s
  long long MaxReconnects = 0;                 // <= 0 means none
  std::chrono::milliseconds ReconnectBase{0};  // <= 0 means 1 s
};

namespace state {
inline constexpr const char* Disconnected = "disconnected";
inline constexpr const char* Connecting = "connecting";
inline constexpr const char* Connected = "connected";
inline constexpr const char* Reconnecting = "reconnecting";
inline constexpr const char* Error = "error";
}  // namespace state

struct Status {
  std::string ProfileID;
  std::string State;
  std::string Message;
  bool SSHConnected = false;
  bool ListenerActive = false;
  bool RemoteReachable = false;
  std::string LocalAddress;
  std::string EndpointHost;
  long long EndpointPort = 0;
  std::string LastError;
  long long ReconnectAttempt = 0;
};

// All eleven keys, always present.
nlohmann::ordered_json ToJSON(const Status& s);

// The status of a profile that has no tunnel.
Status DefaultStatus(const std::string& profileId);

// A local port that another tunnel or program holds.
struct PortInUseError {
  std::string Address;  // "127.0.0.1:PORT"
};
common::Error MakePortInUseError(const std::string& address);

}  // namespace tunnel
