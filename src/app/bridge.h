// The method table of the script bridge, shared by every window shell: a
// method name, the arguments as a JSON array, and back the encoded result or
// the text the page's promise rejects with. Only App's upper-case methods are
// in the table; the hooks and the guard are unreachable from the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"

namespace app {

struct Reply {
  bool ok = true;
  // The result as JSON; null for a method whose only result is an error.
  nlohmann::ordered_json result;
  // The rejection text when !ok: the method's error text, or the bridge's own
  // words for a wrong number of arguments or one that cannot be decoded (then
  // the method did not run).
  std::string error;
};

// Runs one bridge call; nullopt when the page cannot reach a method of that
// name. May be called from any number of threads at once.
std::optional<Reply> Call(App& app, std::string_view method, const nlohmann::json& args);

// The reachable methods, in the order of the table.
std::vector<std::string> MethodNames();

// The reply as the page receives it over a byte channel: {"result": value}
// or {"error": "text"}. Invalid UTF-8 in texts becomes U+FFFD.
std::string EncodeReply(const Reply& reply);

}  // namespace app
