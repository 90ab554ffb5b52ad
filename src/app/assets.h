// The UI files built into the program: one HTML document, its script and its
// style sheet (frontend/dist at build time). Both window shells serve them
// from here; the program needs no files beside it.
#pragma once

#include <span>
#include <string_view>

namespace app {

struct Asset {
  std::string_view path;         // "/index.html", "/assets/index-3f2a.js", ...
  std::string_view contentType;  // "text/html; charset=utf-8", ...
  std::string_view body;
};

// The content security policy both shells send with every asset. It repeats
// the page's own meta policy (which a browser or web view applies wherever
// the page is loaded from) and adds what only a header can say: the page
// may not be framed.
inline constexpr std::string_view kPageSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::span<const Asset> EmbeddedAssets();
// The asset for a request path ("/" is "/index.html"), or nullptr.
const Asset* FindAsset(std::string_view path);

}  // namespace app
