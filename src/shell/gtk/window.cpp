#include "shell/gtk/window.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/assets.h"
#include "app/bridge.h"
#include "platform/browser.h"
#include "shell/gtk/color_scheme.h"
#include "shell/gtk/context.h"
#include "shell/gtk/drop.h"
#include "shell/gtk/page_settings.h"
#include "shell/web/signals.h"

namespace shell::gtk {
namespace {

constexpr const char* kHandlerName = "zevrin";

// The page's background (--page in style.css) in each theme. The view paints
// it before the page has drawn anything, so that a window opening in the
// dark does not flash white first.
constexpr GdkRGBA kLightPage{0xf8 / 255.0, 0xf9 / 255.0, 0xfb / 255.0, 1.0};
constexpr GdkRGBA kDarkPage{0x10 / 255.0, 0x14 / 255.0, 0x1b / 255.0, 1.0};

// Installs window.zevrin.connect.App before any script of the page runs.
// Each method posts {method, args} to the message handler; the program
// answers with the bridge's encoded reply, which is unwrapped here so that a
// failure rejects with the error's text as a plain string.
std::string bridgeScript() {
  nlohmann::json names = app::MethodNames();
  return R"((() => {
  const handler = window.webkit.messageHandlers.)" +
         std::string(kHandlerName) + R"(;
  const methods = )" + names.dump() +
         R"(;
  const App = {};
  for (const name of methods) {
    App[name] = (...args) =>
      handler.postMessage(JSON.stringify({ method: name, args })).then(
        (text) => {
          let reply;
          try { reply = JSON.parse(text); } catch { throw 'The program sent an answer that could not be read.'; }
          if (reply && typeof reply.error === 'string') throw reply.error;
          return reply ? reply.result : undefined;
        },
        (err) => { throw String((err && err.message) || err); });
  }
  Object.freeze(App);
  Object.defineProperty(window, 'zevrin', {
    value: Object.freeze({ connect: Object.freeze({ App }) }),
    enumerable: true,
  });
})();)";
}

// The page's files come only from the binary.
void serveAsset(WebKitURISchemeRequest* request, gpointer) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const app::Asset* asset = nullptr;
  if (uri.starts_with(kPageAddress)) asset = app::FindAsset(webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not part of Zevrin Connect");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The bodies are static data of the program: the stream borrows them.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset->body.data(), static_cast<gssize>(asset->body.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string policy(app::kPageSecurityPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  std::string type(asset->contentType);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The scheme belongs to the process-wide default context; register it once
// however many windows a process opens (the window tests open several).
void registerScheme() {
  static std::once_flag once;
  std::call_once(once, [] {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, kScheme, serveAsset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure: the page may use the asynchronous clipboard. CORS-enabled: the
    // module script of the page loads from its own origin.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  });
}

}  // namespace

struct Window::Impl {
  explicit Impl(app::App& a) : app(a) {}

  app::App& app;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Held so the message handler can be disconnected before Impl goes.
  WebKitUserContentManager* content = nullptr;
  std::shared_ptr<MainThread> main;
  std::shared_ptr<GtkWindowContext> ctx;
  // Keeps GTK's dark preference in step with the desktop's; the window shows
  // itself once the first answer is in (or was waited for long enough).
  std::unique_ptr<ColorSchemeFollower> scheme;
  // The GTK settings notifications that repaint the view's background.
  std::vector<gulong> themeHandlers;
  bool open = false;
  // Set once the page's load is allowed; see onDecidePolicy.
  bool pageRequested = false;
  // Set by Run: the program ends with its window.
  bool quitOnDestroy = false;

  // Call threads: each call runs on a thread of its own; finished ones are
  // joined when the next call starts, the rest by JoinCalls.
  std::mutex callsMu;
  std::vector<std::thread> calls;
  std::vector<std::thread::id> finishedCalls;

  void startCall(std::function<void()> work);
  void joinFinished();
};

void Window::Impl::joinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(callsMu);
    for (auto it = calls.begin(); it != calls.end();) {
      if (std::find(finishedCalls.begin(), finishedCalls.end(), it->get_id()) != finishedCalls.end()) {
        std::erase(finishedCalls, it->get_id());
        done.push_back(std::move(*it));
        it = calls.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done) t.join();
}

void Window::Impl::startCall(std::function<void()> work) {
  joinFinished();
  std::lock_guard lock(callsMu);
  calls.emplace_back([this, work = std::move(work)] {
    work();
    std::lock_guard inner(callsMu);
    finishedCalls.push_back(std::this_thread::get_id());
  });
}

namespace {

// What a call thread hands back to the main thread.
// Makes the values that carry answers to the page. A context is a whole
// script engine, so there is one, made on the main thread and kept for the
// life of the process.
JSCContext* replyContext() {
  static JSCContext* context = jsc_context_new();
  return context;
}

// Both references are taken and dropped on the main thread.
struct Delivery {
  JSCContext* jsc;
  WebKitScriptMessageReply* reply;
  std::string encoded;
};

gboolean deliver(gpointer data) {
  auto* d = static_cast<Delivery*>(data);
  JSCValue* value = jsc_value_new_string(d->jsc, d->encoded.c_str());
  webkit_script_message_reply_return_value(d->reply, value);
  g_object_unref(value);
  return G_SOURCE_REMOVE;
}

void freeDelivery(gpointer data) {
  auto* d = static_cast<Delivery*>(data);
  webkit_script_message_reply_unref(d->reply);
  g_object_unref(d->jsc);
  delete d;
}

std::string encodeError(std::string text) {
  app::Reply reply;
  reply.ok = false;
  reply.error = std::move(text);
  return app::EncodeReply(reply);
}

gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  std::string method;
  nlohmann::json args;
  bool readable = false;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    try {
      auto message = nlohmann::json::parse(text);
      if (message.is_object() && message["method"].is_string() && message["args"].is_array()) {
        method = message["method"].get<std::string>();
        args = std::move(message["args"]);
        readable = true;
      }
    } catch (const nlohmann::json::exception&) {
      readable = false;
    }
    g_free(text);
  }
  auto* delivery = new Delivery{JSC_CONTEXT(g_object_ref(replyContext())), webkit_script_message_reply_ref(reply), ""};
  if (!readable) {
    delivery->encoded = encodeError("the call could not be read");
    g_idle_add_full(G_PRIORITY_DEFAULT, deliver, delivery, freeDelivery);
    return TRUE;
  }
  impl->startCall([impl, delivery, method = std::move(method), args = std::move(args)] {
    auto result = app::Call(impl->app, method, args);
    delivery->encoded = result ? app::EncodeReply(*result) : encodeError("unknown method " + method);
    // g_idle_add is safe from any thread; the answer reaches the page from
    // the main loop, which also drops the references.
    g_idle_add_full(G_PRIORITY_DEFAULT, deliver, delivery, freeDelivery);
  });
  return TRUE;
}

// Only the program's own page loads in the view, and only once: a later
// load of one of its addresses, as WebKit makes for a link dropped on the
// view, would throw away the page's state or show an error page. Links and
// window.open to http(s) go to the default browser; everything else goes
// nowhere.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* impl = static_cast<Window::Impl*>(data);
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri == kPageAddress && !impl->pageRequested) {
    impl->pageRequested = true;
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  bool userAsked = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                   webkit_navigation_action_is_user_gesture(action);
  if (userAsked && platform::IsBrowserAddress(uri)) {
    if (auto s = platform::OpenBrowser(uri); !s) g_warning("%s", s.error().Message().c_str());
  }
  return TRUE;
}

// A browser's menu (Back, Reload, Inspect) has no place in a desktop
// program; text fields and selections keep theirs for copy and paste.
gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  guint context = webkit_hit_test_result_get_context(hit);
  bool textual = (context & (WEBKIT_HIT_TEST_RESULT_CONTEXT_EDITABLE | WEBKIT_HIT_TEST_RESULT_CONTEXT_SELECTION)) != 0;
  return textual ? FALSE : TRUE;
}

gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  // True keeps the window open.
  return impl->app.beforeClose() ? TRUE : FALSE;
}

void paintBackground(WebKitWebView* view) {
  GdkRGBA colour = GtkPrefersDark() ? kDarkPage : kLightPage;
  webkit_web_view_set_background_color(view, &colour);
}

void onThemeChanged(GtkSettings*, GParamSpec*, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  if (impl->view) paintBackground(impl->view);
}

void onDestroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  impl->open = false;
  impl->window = nullptr;
  impl->view = nullptr;
  if (impl->main) impl->main->Close();
  if (impl->quitOnDestroy) gtk_main_quit();
}

}  // namespace

bool DisplayAvailable() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) return false;
  g_set_prgname(kProgramName);
  if (!gtk_init_check(nullptr, nullptr)) return false;
  gtk_window_set_default_icon_name(kIconName);
  return true;
}

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Window::~Window() {
  for (gulong handler : impl_->themeHandlers) g_signal_handler_disconnect(gtk_settings_get_default(), handler);
  impl_->scheme.reset();
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->main) impl_->main->Close();
  g_signal_handlers_disconnect_by_data(impl_->content, impl_.get());
  JoinCalls();
  g_object_unref(impl_->content);
}

GtkWindow* Window::window() const { return impl_->window ? GTK_WINDOW(impl_->window) : nullptr; }
WebKitWebView* Window::view() const { return impl_->view; }
bool Window::IsOpen() const { return impl_->open; }

void Window::RequestClose() {
  if (impl_->window) gtk_window_close(GTK_WINDOW(impl_->window));
}

void Window::JoinCalls() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(impl_->callsMu);
    all.swap(impl_->calls);
    impl_->finishedCalls.clear();
  }
  for (auto& t : all) t.join();
}

std::unique_ptr<Window> Window::Open(app::App& app) {
  registerScheme();
  auto impl = std::make_unique<Impl>(app);
  Impl* self = impl.get();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const gchar* const allow[] = {"zevrin://app/*", nullptr};
  std::string script = bridgeScript();
  WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user);
  webkit_user_script_unref(user);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::zevrin", G_CALLBACK(onMessage), self);
  self->content = content;

  self->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(self->view);
  ApplyPageSettings(settings);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  paintBackground(self->view);
  GtkSettings* gtkSettings = gtk_settings_get_default();
  for (const char* property : {"notify::gtk-application-prefer-dark-theme", "notify::gtk-theme-name"}) {
    self->themeHandlers.push_back(g_signal_connect(gtkSettings, property, G_CALLBACK(onThemeChanged), self));
  }
  g_signal_connect(self->view, "decide-policy", G_CALLBACK(onDecidePolicy), self);
  g_signal_connect(self->view, "context-menu", G_CALLBACK(onContextMenu), self);
  InterceptDesktopDrops(self->view);

  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(self->window);
  gtk_window_set_title(win, kTitle);
  gtk_window_set_default_size(win, kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(win, TRUE);
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
  g_signal_connect(self->window, "delete-event", G_CALLBACK(onDeleteEvent), self);
  g_signal_connect(self->window, "destroy", G_CALLBACK(onDestroy), self);

  self->main = MainThread::ForCurrentThread();
  self->ctx = std::make_shared<GtkWindowContext>(self->main, win);
  self->open = true;
  // The page starts loading at once; the window waits (briefly) for the
  // desktop's light or dark preference so that its first frame is already
  // in the right colours.
  self->scheme = ColorSchemeFollower::Start([self] {
    if (self->window) gtk_widget_show_all(self->window);
  });
  app.startup(self->ctx);
  webkit_web_view_load_uri(self->view, kPageAddress);
  return std::unique_ptr<Window>(new Window(std::move(impl)));
}

namespace {

// A termination signal closes the window without asking, as a logout would.
struct SignalWatch {
  std::shared_ptr<std::atomic<GtkWidget*>> target = std::make_shared<std::atomic<GtkWidget*>>(nullptr);
  std::thread thread;
};

gboolean closeForSignal(gpointer data) {
  auto* target = static_cast<std::shared_ptr<std::atomic<GtkWidget*>>*>(data);
  if (GtkWidget* w = (*target)->exchange(nullptr)) gtk_widget_destroy(w);
  return G_SOURCE_REMOVE;
}

void freeTarget(gpointer data) { delete static_cast<std::shared_ptr<std::atomic<GtkWidget*>>*>(data); }

}  // namespace

common::Status Run(app::App& app) {
  if (!DisplayAvailable()) return common::Error("no display is available");
  auto window = Window::Open(app);
  window->impl_->quitOnDestroy = true;

  SignalWatch watch;
  watch.target->store(window->impl_->window);
  std::atomic<bool> ending{false};
  watch.thread = std::thread([&watch, &ending] {
    shell::web::WaitForTerminationRequest();
    if (ending.load()) return;
    g_idle_add_full(G_PRIORITY_HIGH, closeForSignal,
                    new std::shared_ptr<std::atomic<GtkWidget*>>(watch.target), freeTarget);
  });

  gtk_main();
  watch.target->store(nullptr);
  ending.store(true);
  // The watcher is still in sigwait unless a signal ended the program; a
  // signal aimed at it alone (blocked everywhere, so only sigwait takes it)
  // lets it return.
  pthread_kill(watch.thread.native_handle(), SIGTERM);
  watch.thread.join();

  app.shutdown();
  window->JoinCalls();
  return common::Ok();
}

}  // namespace shell::gtk
