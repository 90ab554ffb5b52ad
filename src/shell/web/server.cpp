#include "shell/web/server.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app/assets.h"
#include "app/bridge.h"
#include "common/logger.h"
#include "common/text.h"
#include "platform/random.h"

namespace shell::web {
namespace {

// Bridge bodies are a few records, or a selection of paths: 5,000 paths of
// the longest the file manager takes (4,096 bytes) are 20 MB in JSON.
constexpr size_t kMaxBodyBytes = 24 << 20;
// An idle keep-alive connection holds one thread; browsers reopen at once.
constexpr time_t kKeepAliveSeconds = 5;

// Serves each connection on a worker thread of its own, so that a call that
// waits on the network (a Connect can take a whole SSH time-out) never holds
// up another, but never more than kConnectionWorkers at once: a thread that
// cannot be made would abort the program and every tunnel with it. Further
// connections wait in a queue of kWaitingConnections; when that is full the
// accept loop waits too, and the kernel's listen backlog holds (or refuses)
// the rest. Owned by the server's Impl, which outlives the accept loop, so
// that Stop can wake an accept loop waiting for room.
class Workers {
 public:
  // Queues job; waits while the queue is full, unless the server stops.
  void Run(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [this] { return jobs_.size() < kWaitingConnections || stopping_; });
    jobs_.push_back(std::move(job));
    // A worker that was woken but has not run yet still counts as idle, and
    // its job as queued, so this starts a thread whenever the jobs outnumber
    // the workers free to take them.
    if (jobs_.size() > idle_ && threads_.size() < kConnectionWorkers) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // No thread to be had now: the job waits for a worker that exists,
        // and the next connection tries again.
      }
    }
    work_.notify_one();
  }

  // Lets a waiting Run through at once: a stopped server closes every
  // connection still queued without reading from it.
  void Stop() {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    room_.notify_all();
  }

  // After the accept loop has ended: serves what is queued, then joins.
  void Join() {
    std::vector<std::thread> all;
    {
      std::lock_guard<std::mutex> g(mu_);
      finishing_ = true;
      stopping_ = true;
      all.swap(threads_);
    }
    work_.notify_all();
    room_.notify_all();
    for (std::thread& t : all) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ++idle_;
        work_.wait(lock, [this] { return !jobs_.empty() || finishing_; });
        --idle_;
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      room_.notify_one();
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;  // a job arrived, or finishing
  std::condition_variable room_;  // the queue has room, or stopping
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
  bool finishing_ = false;
};

// httplib makes and deletes its task queue inside the accept loop; this one
// hands the work to the server's Workers.
class WorkersQueue final : public httplib::TaskQueue {
 public:
  explicit WorkersQueue(std::shared_ptr<Workers> workers) : workers_(std::move(workers)) {}
  void enqueue(std::function<void()> fn) override { workers_->Run(std::move(fn)); }
  void shutdown() override { workers_->Join(); }

 private:
  std::shared_ptr<Workers> workers_;
};

// httplib's default options add SO_REUSEPORT, with which a second program of
// the same user binds the same port and the kernel splits the connections
// between the two. SO_REUSEADDR alone still lets a restarted program bind a
// port whose old connections linger in TIME_WAIT, and on Linux never lets two
// sockets listen on one port. On Windows SO_REUSEADDR means the opposite: any
// other socket may then bind the port over this one, so the listener asks
// for SO_EXCLUSIVEADDRUSE instead (httplib's Windows default sets both, and
// the second then fails because the two exclude each other). Winsock's own
// headers come with httplib's.
#ifdef _WIN32
constexpr int kOwnPort = SO_EXCLUSIVEADDRUSE;
#else
constexpr int kOwnPort = SO_REUSEADDR;
#endif

void exclusiveAddress(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, kOwnPort, reinterpret_cast<const char*>(&yes), sizeof(yes));
}

// Compares in time that depends on the length only, which is public.
bool sameSecret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

bool isJSON(std::string_view contentType) {
  std::string_view media = contentType.substr(0, contentType.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return common::EqualFold(media, "application/json");
}

// The page with the bridge script placed first in its head, so the bound
// object exists before any of the page's own (deferred, module) scripts run.
std::string withBridge(std::string_view page) {
  std::string tag = std::string("<script src=\".") + kBridgeScriptPath + "\"></script>";
  std::string out(page);
  size_t head = out.find("<head>");
  if (head != std::string::npos) return out.insert(head + 6, tag);
  return tag + out;
}

}  // namespace

struct Server::Impl {
  app::App* app = nullptr;
  httplib::Server http;
  std::shared_ptr<Workers> workers = std::make_shared<Workers>();
  std::thread listener;
  int port = 0;
  std::string token;
  std::string bridgeScript;
  std::once_flag stopped;

  // 403 unless the request names this server and comes from its own page.
  bool trustedOrigin(const httplib::Request& req) const {
    const std::string port = std::to_string(this->port);
    auto is = [&port](std::string_view value, std::string_view prefix, bool anyCase) {
      if (value.size() != prefix.size() + 1 + port.size() || value.substr(prefix.size() + 1) != port ||
          value[prefix.size()] != ':') {
        return false;
      }
      std::string_view head = value.substr(0, prefix.size());
      return anyCase ? common::EqualFold(head, prefix) : head == prefix;
    };
    std::string host = req.get_header_value("Host");
    if (!is(host, "127.0.0.1", false) && !is(host, "localhost", true)) return false;
    if (!req.has_header("Origin")) return true;
    std::string origin = req.get_header_value("Origin");
    return is(origin, "http://127.0.0.1", false) || is(origin, "http://localhost", true);
  }

  void serveAsset(const httplib::Request& req, httplib::Response& res) const {
    if (req.path == kBridgeScriptPath) {
      res.set_content(bridgeScript, "text/javascript; charset=utf-8");
      return;
    }
    const app::Asset* asset = app::FindAsset(req.path);
    if (asset == nullptr) {
      res.status = 404;
      return;
    }
    if (asset->path == "/index.html") {
      res.set_content(withBridge(asset->body), std::string(asset->contentType));
    } else {
      res.set_content(std::string(asset->body), std::string(asset->contentType));
    }
  }

  void serveCall(const httplib::Request& req, httplib::Response& res) const {
    std::string auth = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (auth.size() < kBearer.size() || !common::EqualFold(std::string_view(auth).substr(0, kBearer.size()), kBearer) ||
        !sameSecret(std::string_view(auth).substr(kBearer.size()), token)) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Bearer");
      return;
    }
    if (!isJSON(req.get_header_value("Content-Type"))) {
      res.status = 415;
      return;
    }
    std::string method = req.matches[1];
    nlohmann::json args;
    try {
      args = nlohmann::json::parse(req.body);
    } catch (const nlohmann::json::exception&) {
      res.status = 400;
      res.set_content("the body must be a JSON array of the arguments\n", "text/plain; charset=utf-8");
      return;
    }
    if (!args.is_array()) {
      res.status = 400;
      res.set_content("the body must be a JSON array of the arguments\n", "text/plain; charset=utf-8");
      return;
    }
    std::optional<app::Reply> reply = app::Call(*app, method, args);
    if (!reply) {
      res.status = 404;
      return;
    }
    res.set_content(app::EncodeReply(*reply), "application/json");
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

common::Result<std::unique_ptr<Server>> Server::Start(app::App& app, Options opts) {
  if (opts.port < 0 || opts.port > 65535) return common::Error("the port must be between 0 and 65535");
  auto token = platform::RandomHex(32);
  if (!token) return common::Wrap(std::move(token).error(), "make the browser token");

  auto impl = std::make_unique<Impl>();
  impl->app = &app;
  impl->token = std::move(*token);
  impl->bridgeScript = BridgeScript();
  Impl* self = impl.get();
  httplib::Server& http = impl->http;
  http.new_task_queue = [workers = impl->workers] { return new WorkersQueue(workers); };
  http.set_socket_options(exclusiveAddress);
  http.set_keep_alive_timeout(kKeepAliveSeconds);
  http.set_payload_max_length(kMaxBodyBytes);
  http.set_default_headers({
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy", std::string(app::kPageSecurityPolicy)},
  });
  http.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    if (self->trustedOrigin(req)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    return httplib::Server::HandlerResponse::Handled;
  });
  http.Get("/", [self](const httplib::Request& req, httplib::Response& res) { self->serveAsset(req, res); });
  http.Get(R"(/assets/[^?#]+)",
           [self](const httplib::Request& req, httplib::Response& res) { self->serveAsset(req, res); });
  http.Post(R"(/bridge/([A-Za-z0-9_]+))",
            [self](const httplib::Request& req, httplib::Response& res) { self->serveCall(req, res); });

  if (opts.port == 0) {
    int port = http.bind_to_any_port("127.0.0.1");
    if (port <= 0) return common::Error("could not listen on 127.0.0.1");
    impl->port = port;
  } else {
    if (!http.bind_to_port("127.0.0.1", opts.port)) {
      return common::Error(common::Format("could not listen on 127.0.0.1:%d", opts.port));
    }
    impl->port = opts.port;
  }
  impl->listener = std::thread([self] { self->http.listen_after_bind(); });
  // A stop that came before the accept loop had begun would be lost, so the
  // server is handed out only once it runs.
  for (int i = 0; i < 5000 && !http.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!http.is_running()) {
    http.stop();
    impl->listener.join();
    return common::Error("could not start serving on 127.0.0.1");
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::Port() const { return impl_->port; }
const std::string& Server::Token() const { return impl_->token; }
std::string Server::Address() const {
  return common::Format("http://127.0.0.1:%d/#%s", impl_->port, impl_->token);
}

void Server::Stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->http.stop();
    impl_->workers->Stop();
    if (impl_->listener.joinable()) impl_->listener.join();
  });
}

}  // namespace shell::web
