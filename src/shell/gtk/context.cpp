#include "shell/gtk/context.h"

#include <gtk/gtk.h>

namespace shell::gtk {

std::shared_ptr<MainThread> MainThread::ForCurrentThread() {
  std::shared_ptr<MainThread> main(new MainThread());
  main->id_ = std::this_thread::get_id();
  return main;
}

// One piece of work posted to the main loop, shared by the loop and the
// waiting thread.
struct PostedWork {
  std::shared_ptr<MainThread> main;
  std::function<void()> work;
  bool done = false;

  static gboolean run(gpointer data) {
    auto* self = static_cast<std::shared_ptr<PostedWork>*>(data);
    auto& p = **self;
    bool closed;
    {
      std::lock_guard lock(p.main->mu_);
      closed = p.main->closed_;
    }
    if (!closed) p.work();
    {
      std::lock_guard lock(p.main->mu_);
      p.done = !closed;
    }
    p.main->changed_.notify_all();
    return G_SOURCE_REMOVE;
  }
  static void release(gpointer data) { delete static_cast<std::shared_ptr<PostedWork>*>(data); }
};

bool MainThread::Run(std::function<void()> work) {
  if (IsMainThread()) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
    }
    work();
    return true;
  }
  auto posted = std::make_shared<PostedWork>();
  posted->main = shared_from_this();
  posted->work = std::move(work);
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, PostedWork::run, new std::shared_ptr<PostedWork>(posted), PostedWork::release);
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return posted->done || closed_; });
  return posted->done;
}

void MainThread::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

GtkWindowContext::GtkWindowContext(std::shared_ptr<MainThread> main, GtkWindow* window)
    : main_(std::move(main)), window_(window) {}

common::Result<std::string> GtkWindowContext::AskQuestion(const app::QuestionDialog& q) {
  std::string answer;
  bool asked = main_->Run([&] {
    auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
    GtkWidget* dialog =
        gtk_message_dialog_new(window_, flags, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", q.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), q.title.c_str());
    int defaultResponse = -1;
    for (size_t i = 0; i < q.buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), q.buttons[i].c_str(), static_cast<int>(i));
      if (q.buttons[i] == q.defaultButton) defaultResponse = static_cast<int>(i);
    }
    if (defaultResponse >= 0) gtk_dialog_set_default_response(GTK_DIALOG(dialog), defaultResponse);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Escape and the title bar's close button answer with the cancel button.
    if (response >= 0 && static_cast<size_t>(response) < q.buttons.size()) {
      answer = q.buttons[static_cast<size_t>(response)];
    } else {
      answer = q.cancelButton;
    }
  });
  if (!asked) return common::Error("the window is closed");
  return answer;
}

common::Status GtkWindowContext::SetClipboardText(std::string_view text) {
  std::string copy(text);
  bool set = main_->Run([&] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, copy.data(), static_cast<gint>(copy.size()));
  });
  if (!set) return common::Error("the window is closed");
  return common::Ok();
}

common::Result<std::string> GtkWindowContext::PickOpenFile(const app::OpenFileDialog& d) {
  std::string path;
  bool asked = main_->Run([&] {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(d.title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT,
                                                    nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_show_hidden(GTK_FILE_CHOOSER(dialog), TRUE);
    if (!d.folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), d.folder.c_str());
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        path = chosen;
        g_free(chosen);
      }
    }
    gtk_widget_destroy(dialog);
  });
  if (!asked) return common::Error("the window is closed");
  return path;
}

}  // namespace shell::gtk
