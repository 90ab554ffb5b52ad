// The typed failures of the SFTP client. A status reply of the server becomes
// an error carrying StatusError (its code and the server's message), found
// with Find<StatusError>() through any wrapping, so callers word their
// messages by code. A closed or lost session reports the codes that SFTP
// reserves for it (no connection, connection lost); a reply that breaks the
// protocol carries ProtocolError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace sftp {

struct StatusError {
  std::uint32_t code = 0;
  // The server's text, cleaned of control characters and cut to a bounded
  // length; may be empty.
  std::string message;
};

struct ProtocolError {};

// The session was given up because the server stopped answering (or
// stopped reading) while requests were waiting. Its cause carries the
// connection-lost StatusError, so code that only asks whether the session
// is gone finds that.
struct StalledError {};
inline constexpr const char* kStalledText = "the server stopped answering";
common::Error MakeStalledError();

// The short standard wording of a status code ("no such file", ...), or
// "status N" for a code SFTP version 3 does not define.
std::string StatusName(std::uint32_t code);

// An error whose text is the server's message (cleaned), or the code's
// standard wording when the server sent none.
common::Error MakeStatusError(std::uint32_t code, std::string_view serverMessage = {});

// What a transport answers once it was shut down ("SFTP session is closed",
// NoConnection), and when its connection failed under it ("SFTP connection
// lost: " + the cause, ConnectionLost with the cause kept).
common::Error MakeTransportClosedError();
common::Error MakeTransportLostError(common::Error cause);

// "bad reply from SFTP server: " + detail, carrying ProtocolError.
common::Error MakeProtocolError(std::string_view detail);

// Text from the server made safe for logs and messages: control characters
// and invalid UTF-8 become '?', and at most `limit` bytes are kept.
std::string CleanServerText(std::string_view text, std::size_t limit = 200);

}  // namespace sftp
