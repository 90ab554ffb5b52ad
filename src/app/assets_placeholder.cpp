// A stand-in for the built UI: one page that shows the program answers
// through the bridge (the start-up error, or the saved connections).
#include <array>

#include "app/assets.h"

namespace app {
namespace {

// The relative script address resolves from "/" to "/assets/placeholder.js", which must stay equal
// to the path in kAssets. The script is a separate asset because the page policy allows scripts
// from 'self' only, not inline ones.
constexpr std::string_view kIndex = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Zevrin Connect</title>
<script type="module" src="./assets/placeholder.js"></script>
</head>
<body><div id="app"></div></body>
</html>
)HTML";

// Top-level await works because the page loads this as a module. Text is set through textContent,
// so a profile name is never read as markup.
constexpr std::string_view kScript = R"JS(const root = document.getElementById("app");
function line(text) {
  const p = document.createElement("p");
  p.textContent = text;
  root.appendChild(p);
  return p;
}
const bound = window.zevrin && window.zevrin.connect && window.zevrin.connect.App;
if (!bound) {
  line("The application backend is not ready.");
} else {
  try {
    const startupError = await bound.StartupError();
    if (startupError) {
      line(startupError).id = "startup-error";
    } else {
      const views = (await bound.ListProfiles()) || [];
      line("Zevrin Connect is running. Saved connections: " + views.length + ".").id = "profile-count";
      for (const v of views) line(v.profile.name + " - " + v.status.message);
    }
  } catch (err) {
    line(String(err)).id = "bridge-error";
  }
}
)JS";

// The views point at constants with static lifetime, so pointers returned by FindAsset stay valid
// for the whole run.
constexpr std::array<Asset, 2> kAssets = {{
    {"/index.html", "text/html; charset=utf-8", kIndex},
    {"/assets/placeholder.js", "text/javascript; charset=utf-8", kScript},
}};

}  // namespace

std::span<const Asset> EmbeddedAssets() { return kAssets; }

const Asset* FindAsset(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const Asset& a : kAssets) {
    // The match is exact: a path with a query string attached finds nothing.
    if (a.path == path) return &a;
  }
  return nullptr;
}

}  // namespace app
