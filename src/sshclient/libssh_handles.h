// Owners for libssh handles, so every one has exactly one owner and is freed
// on every path.
#pragma once

#include <libssh/libssh.h>

#include <memory>

namespace sshclient {

struct SessionFree {
  void operator()(ssh_session s) const { ssh_free(s); }
};
struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
struct EventFree {
  void operator()(ssh_event e) const { ssh_event_free(e); }
};

using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;
using EventPtr = std::unique_ptr<ssh_event_struct, EventFree>;

// libssh's socket_t is a 64-bit SOCKET on Windows and an int elsewhere; the
// program keeps descriptors as int (a Windows kernel handle is significant
// in its low 32 bits), so conversions happen only here.
inline socket_t ToLibsshSocket(int fd) { return static_cast<socket_t>(fd); }
inline int FromLibsshSocket(socket_t fd) { return fd == SSH_INVALID_SOCKET ? -1 : static_cast<int>(fd); }

// ssh_disconnect says goodbye but, for a socket handed in with
// SSH_OPTIONS_FD, forgets the descriptor without closing it; this closes it
// too. A socket libssh already closed after an error is left alone.
void DisconnectSession(ssh_session s);

}  // namespace sshclient

// libssh 0.10 leaves this declaration out of its header on Windows, where
// its own agent client cannot reach a named pipe; the library still has the
// function, and the program hands it an agent socket of its own.
extern "C" int ssh_userauth_agent(ssh_session session, const char* username);
