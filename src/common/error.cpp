#include "common/error.h"

#include <system_error>

namespace common {

Error Wrap(Error cause, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += cause.Message();
  return Error::WithCause(std::move(text), std::move(cause));
}

Error ErrnoErr(int code) {
  // The C library's own text for the code (strerror's), without the
  // thread-safety and GNU/XSI variants of strerror_r.
  return Error::Typed(ErrnoError{code}, std::generic_category().message(code));
}

Error ErrnoErr(int code, std::string_view context) { return Wrap(ErrnoErr(code), context); }

Error Cancelled() { return Error::Typed(CancelledError{}, "operation cancelled"); }
Error DeadlineExceeded() { return Error::Typed(DeadlineExceededError{}, "deadline exceeded"); }

}  // namespace common
