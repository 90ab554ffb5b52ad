#include "sshclient/host_address.h"

#include "common/text.h"

namespace sshclient {

common::Result<HostPort> SplitHostPort(std::string_view text) {
  auto fail = [&](const char* why) { return common::Error("address " + common::Quote(text) + ": " + why); };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == text.size()) return fail("missing port in address");
    if (end + 1 != colon) return fail(text[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = text.substr(1, end - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected bracket in address");
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected bracket in address");
  }
  std::string_view port = text.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return fail("unexpected bracket in address");
  return HostPort{std::string(host), std::string(port)};
}

std::string NormalizeAddress(std::string_view hostPort) {
  std::string host;
  std::string port = "22";
  if (auto split = SplitHostPort(hostPort)) {
    host = std::move(split->host);
    port = std::move(split->port);
  } else {
    host = std::string(hostPort);
  }
  if (port != "22") return "[" + host + "]:" + port;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string HostAddress(std::string_view host, int port) {
  if (port <= 0) port = 22;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return NormalizeAddress(common::JoinHostPort(host, port));
}

}  // namespace sshclient
