#include "shell/web/run.h"

#include "common/logger.h"
#include "platform/browser.h"
#include "platform/paths.h"
#include "shell/web/signals.h"

namespace shell::web {
namespace {

// Browser mode has no dialogs and no clipboard of its own: the page uses the
// browser's clipboard, and key paths are typed.
class BrowserContext final : public app::WindowContext {
 public:
  common::Result<std::string> AskQuestion(const app::QuestionDialog&) override {
    return common::Error("dialogs are not available in browser mode");
  }
  common::Status SetClipboardText(std::string_view) override {
    return common::Error("the clipboard is not available in browser mode");
  }
  common::Result<std::string> PickOpenFile(const app::OpenFileDialog&) override {
    return common::Error("choosing a file needs the desktop window; type the key's path instead");
  }
};

// The address reaches the browser through a launch file in the user's own
// runtime folder: a command line is readable by every user of the computer.
common::Result<platform::LaunchFile> openBrowser(const std::string& address) {
  auto folder = platform::RuntimeDir();
  if (!folder) return common::Wrap(std::move(folder).error(), "open the default browser");
  return platform::OpenBrowserPrivately(address, *folder);
}

}  // namespace

common::Status Run(app::App& app, const RunOptions& opts, std::ostream& out, std::ostream& err) {
  auto server = Server::Start(app, Options{.port = opts.port});
  if (!server) return std::move(server).error();
  app.startup(std::make_shared<BrowserContext>());
  std::string address = (*server)->Address();
  out << "Zevrin Connect is running at " << address << std::endl;
  if (opts.instance) {
    std::string place = common::Format("http://127.0.0.1:%d/", (*server)->Port());
    if (auto s = opts.instance->SetNote(place); !s) err << "Zevrin Connect: " << s.error().Message() << std::endl;
  }
  // Kept until the end: the browser may read it any time after it starts.
  platform::LaunchFile launch;
  if (opts.openBrowser) {
    auto opened = openBrowser(address);
    if (!opened) {
      err << "Zevrin Connect: " << opened.error().Message() << std::endl;
    } else {
      launch = std::move(*opened);
    }
  }
  WaitForTerminationRequest();
  // The core first: its shutdown cancels connect attempts that would
  // otherwise keep their connections (and the server's stop) waiting.
  app.shutdown();
  (*server)->Stop();
  return common::Ok();
}

}  // namespace shell::web
