// Errors as values. An Error carries the full text that a user or a log sees
// and, behind it, the chain of causes it wraps. A cause may carry a typed
// record (an authentication failure, a refused host key, a busy port, an errno,
// a cancellation...) that callers find with Find<T>() through any amount of
// wrapping, so a caller reacts to what happened, never to the wording.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace common {

class [[nodiscard]] Error {
 public:
  // A plain error: only text.
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error that carries a typed record; Find<T>() returns it.
  template <class T>
  static Error Typed(T record, std::string message) {
    Error e(std::move(message));
    e.record_ = std::make_shared<const std::any>(std::move(record));
    return e;
  }

  // An error whose text is message and whose cause stays findable.
  static Error WithCause(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }
  template <class T>
  static Error TypedWithCause(T record, std::string message, std::optional<Error> cause) {
    Error e = Typed(std::move(record), std::move(message));
    if (cause) e.cause_ = std::make_shared<const Error>(std::move(*cause));
    return e;
  }

  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }

  // The first record of type T in this error or its causes, or nullptr.
  template <class T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->record_) {
        if (const T* r = std::any_cast<T>(e->record_.get())) return r;
      }
    }
    return nullptr;
  }
  template <class T>
  bool Is() const {
    return Find<T>() != nullptr;
  }

  // The record carried by this error itself (not its causes), or nullptr.
  template <class T>
  const T* Own() const {
    return record_ ? std::any_cast<T>(record_.get()) : nullptr;
  }

 private:
  std::string message_;
  std::shared_ptr<const std::any> record_;
  std::shared_ptr<const Error> cause_;
};

// "context: cause" with the cause kept findable.
Error Wrap(Error cause, std::string_view context);

// Typed records that several modules share.
struct ErrnoError {
  int code = 0;
};
struct CancelledError {};
struct DeadlineExceededError {};

// "context: strerror(code)" carrying ErrnoError.
Error ErrnoErr(int code, std::string_view context);
// strerror(code) alone, carrying ErrnoError.
Error ErrnoErr(int code);

Error Cancelled();
Error DeadlineExceeded();
inline bool IsCancellation(const Error& e) {
  return e.Is<CancelledError>() || e.Is<DeadlineExceededError>();
}

}  // namespace common
