// An App around a core over files in a temporary folder, or around a core
// that could not be opened.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "support/temp_dir.h"

namespace apptest {

inline std::shared_ptr<connectapp::Core> OpenCore(const support::TempDir& dir,
                                                  std::shared_ptr<credentials::Store> secrets = nullptr) {
  auto store = profiles::Store::Open((dir / "profiles.json").string());
  EXPECT_TRUE(store);
  auto hosts = sshclient::NewHostKeyStore((dir / "known_hosts").string(), {});
  EXPECT_TRUE(hosts);
  if (!store || !hosts) return nullptr;
  return connectapp::Core::New(std::move(*store), std::move(secrets), std::move(*hosts));
}

// The shell's side of the dialogs and the clipboard, scripted: every
// question gets one answer, every file dialog one pick.
class ScriptedWindow final : public app::WindowContext {
 public:
  explicit ScriptedWindow(common::Result<std::string> answer, common::Result<std::string> pick = std::string())
      : answer_(std::move(answer)), pick_(std::move(pick)) {}
  common::Result<std::string> AskQuestion(const app::QuestionDialog& dialog) override {
    std::lock_guard<std::mutex> g(mu_);
    asked.push_back(dialog);
    return answer_;
  }
  common::Status SetClipboardText(std::string_view text) override {
    std::lock_guard<std::mutex> g(mu_);
    clipboard = std::string(text);
    return common::Ok();
  }
  common::Result<std::string> PickOpenFile(const app::OpenFileDialog& dialog) override {
    std::lock_guard<std::mutex> g(mu_);
    picked.push_back(dialog);
    return pick_;
  }
  std::vector<app::QuestionDialog> asked;
  std::vector<app::OpenFileDialog> picked;
  std::string clipboard;

 private:
  std::mutex mu_;
  common::Result<std::string> answer_;
  common::Result<std::string> pick_;
};

}  // namespace apptest
