// The UI as the program carries it: the Vite build turned into static data,
// one page that names exactly one script and one style sheet, each with a
// content hash in its name, served with the right types.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "app/assets.h"

namespace {

TEST(EmbeddedUi, HoldsOnePageWithItsHashedScriptAndStyleSheet) {
  const app::Asset* page = app::FindAsset("/");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page, app::FindAsset("/index.html"));
  EXPECT_EQ(page->contentType, "text/html; charset=utf-8");
  std::string html(page->body);
  EXPECT_NE(html.find("<title>Zevrin Connect</title>"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos);

  std::smatch script, style;
  ASSERT_TRUE(std::regex_search(html, script, std::regex(R"(src="\./(assets/index-[A-Za-z0-9_-]{6,}\.js)\")")));
  ASSERT_TRUE(std::regex_search(html, style, std::regex(R"(href="\./(assets/index-[A-Za-z0-9_-]{6,}\.css)\")")));
  const app::Asset* js = app::FindAsset("/" + script[1].str());
  const app::Asset* css = app::FindAsset("/" + style[1].str());
  ASSERT_NE(js, nullptr);
  ASSERT_NE(css, nullptr);
  EXPECT_EQ(js->contentType, "text/javascript; charset=utf-8");
  EXPECT_EQ(css->contentType, "text/css; charset=utf-8");
  EXPECT_NE(js->body.find("The application backend is not ready."), std::string::npos);
  EXPECT_NE(css->body.find("#f8f9fb"), std::string::npos);

  // Exactly those three files, and nothing outside them is found.
  EXPECT_EQ(app::EmbeddedAssets().size(), 3u);
  for (const char* path : {"/assets/", "/index.htm", "/../index.html", "/src/main.js", "index.html"}) {
    EXPECT_EQ(app::FindAsset(path), nullptr) << path;
  }
}

}  // namespace
