/*
 * Builds the status answered for an id without a tunnel and the error for a taken local port, and
 * turns a status into JSON.
 */
#include "tunnel/config.h"

namespace tunnel {

nlohmann::ordered_json ToJSON(const Status& s) {
  nlohmann::ordered_json j;
  j["profileId"] = s.ProfileID;
  j["state"] = s.State;
  j["message"] = s.Message;
  j["sshConnected"] = s.SSHConnected;
  j["listenerActive"] = s.ListenerActive;
  j["remoteReachable"] = s.RemoteReachable;
  j["localAddress"] = s.LocalAddress;
  j["endpointHost"] = s.EndpointHost;
  j["endpointPort"] = s.EndpointPort;
  j["lastError"] = s.LastError;
  j["reconnectAttempt"] = s.ReconnectAttempt;
  return j;
}

Status DefaultStatus(const std::string& profileId) {
  Status s;
  s.ProfileID = profileId;
  s.State = state::Disconnected;
  s.Message = "Disconnected.";
  // The port stays 0, since only the id is known here.
  s.EndpointHost = "127.0.0.1";
  return s;
}

common::Error MakePortInUseError(const std::string& address) {
  std::string text = address.empty() ? "local port is already in use" : "local port " + address + " is already in use";
  return common::Error::Typed(PortInUseError{address}, std::move(text));
}

}  // namespace tunnel
