#include "common/cancel.h"

#include <thread>
#include <vector>

namespace common {
namespace detail {

struct TokenState {
  std::mutex mu;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;  // effective: already min with the parent's
  unsigned long long nextId = 1;
  std::vector<std::pair<unsigned long long, std::function<void()>>> callbacks;
  // Set while cancel() runs callbacks, so a Subscription being destroyed on
  // another thread can wait for its callback to finish.
  std::thread::id runner;
  std::condition_variable runDone;
  bool running = false;
  unsigned long long runningId = 0;
  Subscription parentSub;

  void cancel() {
    std::vector<std::pair<unsigned long long, std::function<void()>>> cbs;
    {
      std::lock_guard<std::mutex> g(mu);
      if (cancelled) return;
      cancelled = true;
      cbs.swap(callbacks);
      running = true;
      runner = std::this_thread::get_id();
    }
    for (auto& [id, fn] : cbs) {
      {
        std::lock_guard<std::mutex> g(mu);
        runningId = id;
      }
      fn();
    }
    {
      std::lock_guard<std::mutex> g(mu);
      running = false;
      runningId = 0;
      runner = {};
    }
    runDone.notify_all();
  }
};

}  // namespace detail

Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Subscription::~Subscription() { Reset(); }

void Subscription::Reset() {
  if (!state_) return;
  auto s = std::move(state_);
  std::unique_lock<std::mutex> lk(s->mu);
  for (auto it = s->callbacks.begin(); it != s->callbacks.end(); ++it) {
    if (it->first == id_) {
      s->callbacks.erase(it);
      return;
    }
  }
  // Already taken by cancel(): wait until it has run, unless we are inside it.
  if (s->running && s->runner != std::this_thread::get_id()) {
    s->runDone.wait(lk, [&] { return !s->running; });
  }
}

bool Token::Done() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->cancelled || (state_->deadline && Clock::now() >= *state_->deadline);
}

bool Token::Cancelled() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->cancelled;
}

std::optional<Error> Token::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> g(state_->mu);
  if (state_->cancelled) {
    // A deadline that passed before the cancel is what ended the token.
    if (state_->deadline && Clock::now() >= *state_->deadline) return DeadlineExceeded();
    return common::Cancelled();
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return DeadlineExceeded();
  return std::nullopt;
}

Error Token::ErrOrCancelled() const {
  auto e = Err();
  return e ? *e : common::Cancelled();
}

std::optional<Clock::time_point> Token::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->deadline;
}

Subscription Token::OnCancel(std::function<void()> fn) const {
  Subscription sub;
  if (!state_) return sub;
  std::lock_guard<std::mutex> g(state_->mu);
  if (state_->cancelled) return sub;
  sub.state_ = state_;
  sub.id_ = state_->nextId++;
  state_->callbacks.emplace_back(sub.id_, std::move(fn));
  return sub;
}

void Canceller::operator()() const {
  if (state_) state_->cancel();
}

namespace {

// A child of parent whose deadline is the earlier of parent's and deadline.
std::shared_ptr<detail::TokenState> childOf(const Token& parent, std::optional<Clock::time_point> deadline,
                                            const std::shared_ptr<detail::TokenState>& parentState) {
  auto s = std::make_shared<detail::TokenState>();
  auto parentDeadline = parent.Deadline();
  s->deadline = parentDeadline;
  if (deadline && (!parentDeadline || *deadline < *parentDeadline)) s->deadline = deadline;
  if (parentState) {
    std::weak_ptr<detail::TokenState> weak = s;
    s->parentSub = parent.OnCancel([weak] {
      if (auto child = weak.lock()) child->cancel();
    });
    if (parent.Cancelled()) s->cancel();
  }
  return s;
}

}  // namespace

std::pair<Token, Canceller> WithDeadline(const Token& parent, Clock::time_point deadline) {
  auto s = childOf(parent, deadline, parent.state_);
  return {Token(s), Canceller(s)};
}

std::pair<Token, Canceller> WithCancel(const Token& parent) {
  auto s = childOf(parent, std::nullopt, parent.state_);
  return {Token(s), Canceller(s)};
}

std::pair<Token, Canceller> WithTimeout(const Token& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Sleep(const Token& token, Clock::duration d) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(m);
  auto until = Clock::now() + d;
  auto [limited, cancel] = WithDeadline(token, until);
  Status s = Wait(limited, lk, cv, [] { return false; });
  cancel();
  (void)s;
  // The full time passed unless the caller's own token ended the wait.
  return !token.Done() || Clock::now() >= until;
}

}  // namespace common
