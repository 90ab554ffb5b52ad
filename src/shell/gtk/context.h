// What the window lends App: the question dialog, the clipboard and the
// open-file dialog, all of which GTK allows on its main thread only. Calls
// from other threads are carried to the main thread and wait there for the
// answer; once the window is gone they fail instead of waiting forever.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.h"
#include "common/result.h"

typedef struct _GtkWindow GtkWindow;

namespace shell::gtk {

// Runs work on the thread that owns the GTK main loop.
class MainThread : public std::enable_shared_from_this<MainThread> {
 public:
  // The calling thread is the main thread.
  static std::shared_ptr<MainThread> ForCurrentThread();

  // Runs work on the main thread and returns when it has run: at once on the
  // main thread, otherwise through the main loop. False when the window
  // closed before it could run.
  bool Run(std::function<void()> work);
  // No work runs after this; waiters return false.
  void Close();
  bool IsMainThread() const { return std::this_thread::get_id() == id_; }

 private:
  MainThread() = default;
  std::thread::id id_;
  std::mutex mu_;
  bool closed_ = false;
  std::condition_variable changed_;
  friend struct PostedWork;
};

using FileDialog = app::OpenFileDialog;

class GtkWindowContext final : public app::WindowContext {
 public:
  GtkWindowContext(std::shared_ptr<MainThread> main, GtkWindow* window);

  common::Result<std::string> AskQuestion(const app::QuestionDialog& dialog) override;
  common::Status SetClipboardText(std::string_view text) override;
  common::Result<std::string> PickOpenFile(const app::OpenFileDialog& dialog) override;

 private:
  std::shared_ptr<MainThread> main_;
  GtkWindow* window_;  // owned by the Window; used on the main thread only
};

}  // namespace shell::gtk
