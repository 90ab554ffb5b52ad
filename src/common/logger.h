// The program's log as its users see it: one operation that writes one line.
// The log file writer (platform::OpenLog) implements it; the Core and the file
// manager log through it, and tests can put a recorder in its place. Printf
// formats with the verbs the program's messages use: %s and %v (text, number,
// boolean or error), %d (integer), %q (quoted text), %t (boolean) and %%.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/text.h"

namespace common {

namespace detail {

// One argument of Format, reduced to what the verbs need.
struct FormatArg {
  enum class Kind { Text, Integer, Boolean } kind = Kind::Text;
  std::string text;
  long long integer = 0;
  bool boolean = false;
};

inline FormatArg formatArg(bool v) { return {FormatArg::Kind::Boolean, v ? "true" : "false", 0, v}; }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
FormatArg formatArg(T v) {
  return {FormatArg::Kind::Integer, std::to_string(v), static_cast<long long>(v), false};
}
inline FormatArg formatArg(std::string_view v) { return {FormatArg::Kind::Text, std::string(v), 0, false}; }
inline FormatArg formatArg(const std::string& v) { return formatArg(std::string_view(v)); }
inline FormatArg formatArg(const char* v) { return formatArg(std::string_view(v ? v : "")); }
inline FormatArg formatArg(const Error& v) { return formatArg(std::string_view(v.Message())); }

inline std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 == fmt.size()) {
      out += fmt[i];
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next++];
    bool fits = verb == 's' || verb == 'v' || (verb == 'd' && a.kind == FormatArg::Kind::Integer) ||
                (verb == 'q' && a.kind == FormatArg::Kind::Text) ||
                (verb == 't' && a.kind == FormatArg::Kind::Boolean);
    if (!fits) {
      out += "%!";
      out += verb;
      out += '(';
      out += a.text;
      out += ')';
    } else if (verb == 'q') {
      out += Quote(a.text);
    } else {
      out += a.text;
    }
  }
  for (; next < args.size(); ++next) {
    out += "%!(EXTRA ";
    out += args[next].text;
    out += ')';
  }
  return out;
}

}  // namespace detail

// The message built from fmt and args, as Printf writes it.
template <class... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  return detail::formatArgs(fmt, {detail::formatArg(args)...});
}

class Logger {
 public:
  virtual ~Logger() = default;
  // Writes message as one whole line; a line break is added when missing.
  virtual void Log(std::string_view message) = 0;

  template <class... Args>
  void Printf(std::string_view fmt, const Args&... args) {
    Log(Format(fmt, args...));
  }
};

}  // namespace common
