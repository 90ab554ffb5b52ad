/*
 * Turns status codes, server text and session failures into typed errors. Server text passes
 * through CleanServerText, which steps over it one utf8Length result at a time, and StatusName
 * supplies the wording only when nothing is left. The closed-session error takes the same path
 * with a fixed text, while the stalled and lost ones nest a cause. No function keeps state between
 * calls.
 */
#include "sftp/status.h"

#include "sftp/protocol.h"

namespace sftp {

std::string StatusName(std::uint32_t code) {
  switch (code) {
    case fx::Ok: return "success";
    case fx::Eof: return "end of file";
    case fx::NoSuchFile: return "no such file";
    case fx::PermissionDenied: return "permission denied";
    case fx::Failure: return "failure";
    case fx::BadMessage: return "bad message";
    case fx::NoConnection: return "no connection";
    case fx::ConnectionLost: return "connection lost";
    case fx::OpUnsupported: return "operation unsupported";
    default: return "status " + std::to_string(code);
  }
}

common::Error MakeStatusError(std::uint32_t code, std::string_view serverMessage) {
  std::string clean = CleanServerText(serverMessage);
  // Copied, not moved, because clean still goes into the StatusError below, where it stays empty
  // if the server sent no text.
  std::string text = clean.empty() ? StatusName(code) : clean;
  return common::Error::Typed(StatusError{code, std::move(clean)}, std::move(text));
}

common::Error MakeProtocolError(std::string_view detail) {
  return common::Error::Typed(ProtocolError{}, "bad reply from SFTP server: " + std::string(detail));
}

common::Error MakeStalledError() {
  return common::Error::TypedWithCause(StalledError{}, kStalledText,
                                       common::Error::Typed(StatusError{fx::ConnectionLost, ""}, "connection lost"));
}

common::Error MakeTransportClosedError() { return MakeStatusError(fx::NoConnection, "SFTP session is closed"); }

common::Error MakeTransportLostError(common::Error cause) {
  return common::Error::TypedWithCause(StatusError{fx::ConnectionLost, ""},
                                       "SFTP connection lost: " + cause.Message(), cause);
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xe0) == 0xc0) {
    n = 2;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps s[i + k] below in range.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  // Overlong forms, surrogates and values past Unicode are not text.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length: C0 AF decodes to 0x2f, under the two-byte minimum 0x80, so it is
  // refused.
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  // C1 controls are controls too.
  if (cp >= 0x80 && cp < 0xa0) return 0;
  return n;
}

}  // namespace

std::string CleanServerText(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit));
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8Length(text, i);
    auto c = static_cast<unsigned char>(text[i]);
    if (n == 0 || (n == 1 && (c < 0x20 || c == 0x7f))) {
      if (out.size() + 1 > limit) break;
      out += '?';
      i += 1;
      continue;
    }
    // A character is kept whole or not at all: with 199 of 200 bytes used, a two-byte one ends the
    // text at 199.
    if (out.size() + n > limit) break;
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace sftp
