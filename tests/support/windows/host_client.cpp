#include "support/windows/host_client.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "support/host_protocol.h"
#include "support/net.h"
#include "support/windows/winsock.h"

namespace support::host {
namespace {

using nlohmann::json;

bool isZPath(const std::string& s) {
  return s.size() >= 3 && (s[0] == 'Z' || s[0] == 'z') && s[1] == ':' && (s[2] == '\\' || s[2] == '/');
}

// The one connection of this process, and the lock that makes each
// request and its answer one exchange.
struct Connection {
  std::mutex mu;
  Fd sock;
  std::string buffer;  // bytes read past the last answer; guarded by mu
  bool broken = false;
};

Connection& connection() {
  static Connection c;
  return c;
}

json unreachable(const std::string& why) {
  ADD_FAILURE() << "fixture host: " << why;
  return {{"ok", false}, {"error", why}};
}

// Opens and greets the host; the caller holds the lock.
std::string open(Connection& c) {
  const char* address = std::getenv(kAddressVariable);
  const char* token = std::getenv(kTokenVariable);
  if (address == nullptr || token == nullptr) {
    return std::string("$") + kAddressVariable + " is not set: run the Windows tests with scripts/run-windows-tests";
  }
  std::string a = address;
  auto colon = a.rfind(':');
  if (colon == std::string::npos || a.substr(0, colon) != "127.0.0.1") return "bad address " + a;
  c.sock = ConnectLoopback(std::atoi(a.c_str() + colon + 1));
  if (!c.sock.valid()) return "cannot connect to " + a;
  json hello{{"op", "hello"}, {"token", token}};
  if (!SendAll(c.sock.get(), hello.dump() + "\n")) return "cannot send to " + a;
  return {};
}

std::optional<std::string> readLine(Connection& c) {
  for (;;) {
    auto nl = c.buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = c.buffer.substr(0, nl);
      c.buffer.erase(0, nl + 1);
      return line;
    }
    // Requests such as a command's run or a server's start have bounds of
    // their own on the host; this one only catches a host that hangs.
    ReadResult r = ReadSome(c.sock.get(), std::chrono::minutes(10));
    if (r.outcome != ReadResult::Outcome::Data) return std::nullopt;
    c.buffer += r.data;
  }
}

}  // namespace

json Call(const json& request) {
  StartWinsock();
  Connection& c = connection();
  std::unique_lock<std::mutex> lock(c.mu);
  if (c.broken) return unreachable("the connection was lost earlier");
  if (!c.sock.valid()) {
    std::string why = open(c);
    std::optional<std::string> greeting;
    if (why.empty()) greeting = readLine(c);
    if (why.empty() && (!greeting || !json::parse(*greeting, nullptr, false).value("ok", false))) {
      why = "the host refused the greeting";
    }
    if (!why.empty()) {
      c.broken = true;
      return unreachable(why);
    }
  }
  std::optional<std::string> line;
  if (SendAll(c.sock.get(), request.dump() + "\n")) line = readLine(c);
  json answer = line ? json::parse(*line, nullptr, false) : json();
  if (!answer.is_object()) {
    c.broken = true;
    return unreachable("no answer to " + request.value("op", std::string("?")));
  }
  lock.unlock();
  if (answer.contains("failures")) {
    for (const auto& f : answer["failures"]) ADD_FAILURE() << "[fixture host] " << f.get<std::string>();
  }
  return answer;
}

std::string ToHostPath(const std::filesystem::path& p) {
  // UTF-8 on both sides: the ANSI code page would lose non-ASCII names.
  std::u8string u8 = p.u8string();
  std::string s(u8.begin(), u8.end());
  if (!s.empty() && (s[0] == '/' || s[0] == '\\')) {
    // A Linux path the build compiled in, joined with Windows' separator.
    for (char& ch : s) {
      if (ch == '\\') ch = '/';
    }
    return s;
  }
  if (!isZPath(s)) return s;
  std::string out = s.substr(2);
  for (char& ch : out) {
    if (ch == '\\') ch = '/';
  }
  return out;
}

std::filesystem::path FromHostPath(const std::string& p) {
  if (p.empty() || p[0] != '/') return std::filesystem::path(std::u8string(p.begin(), p.end()));
  std::u8string out = u8"Z:" + std::u8string(p.begin(), p.end());
  for (char8_t& ch : out) {
    if (ch == u8'/') ch = u8'\\';
  }
  return std::filesystem::path(out);
}

std::string ToHostArg(const std::string& arg) {
  if (isZPath(arg)) return ToHostPath(arg);
  auto eq = arg.find('=');
  if (eq != std::string::npos && isZPath(arg.substr(eq + 1))) {
    return arg.substr(0, eq + 1) + ToHostPath(arg.substr(eq + 1));
  }
  return arg;
}

}  // namespace support::host
