#include <nlohmann/json.hpp>

#include "app/bridge.h"
#include "shell/web/server.h"

namespace shell::web {

std::string BridgeScript() {
  nlohmann::json names = app::MethodNames();
  return R"JS(// Installs window.zevrin.connect.App for browser mode: each method posts its
// arguments to the program with the run's token from the address's fragment.
(function () {
  "use strict";
  // The token leaves the address at once, so that it stays out of the address
  // bar, bookmarks and the tab's history; the tab keeps it for a reload.
  var key = "zevrin-connect-token";
  var token = window.location.hash.replace(/^#/, "");
  try {
    if (token) {
      window.sessionStorage.setItem(key, token);
    } else {
      token = window.sessionStorage.getItem(key) || "";
    }
  } catch (e) {
    // Without session storage a reload needs the printed address again.
  }
  if (window.location.hash) {
    window.history.replaceState(window.history.state, "", window.location.pathname + window.location.search);
  }
  var names = )JS" + names.dump() + R"JS(;
  function call(name, args) {
    return fetch("/bridge/" + name, {
      method: "POST",
      headers: { "Content-Type": "application/json", "Authorization": "Bearer " + token },
      body: JSON.stringify(args),
      cache: "no-store",
      credentials: "omit"
    }).then(function (response) {
      if (!response.ok) {
        return Promise.reject("bridge call " + name + " failed: HTTP " + response.status);
      }
      return response.json().then(function (reply) {
        if (Object.prototype.hasOwnProperty.call(reply, "error")) return Promise.reject(String(reply.error));
        return reply.result;
      });
    }, function (err) {
      return Promise.reject("bridge call " + name + " failed: " + String(err));
    });
  }
  var bound = {};
  names.forEach(function (name) {
    bound[name] = function () { return call(name, Array.prototype.slice.call(arguments)); };
  });
  var zevrin = window.zevrin = window.zevrin || {};
  zevrin.connect = zevrin.connect || {};
  zevrin.connect.App = Object.freeze(bound);
})();
)JS";
}

}  // namespace shell::web
