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
  var token = window.location.hash.replace(/^#/, "");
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
