#include "common/error.h"

#include <cstring>

namespace common {

Error Wrap(Error cause, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += cause.Message();
  return Error::WithCause(std::move(text), std::move(cause));
}

Error ErrnoErr(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  return Error::Typed(ErrnoError{code}, s);
}

Error ErrnoErr(int code, std::string_view context) { return Wrap(ErrnoErr(code), context); }

Error Cancelled() { return Error::Typed(CancelledError{}, "operation cancelled"); }
Error DeadlineExceeded() { return Error::Typed(DeadlineExceededError{}, "deadline exceeded"); }

}  // namespace common
