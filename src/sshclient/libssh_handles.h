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

// ssh_disconnect says goodbye but, for a socket handed in with
// SSH_OPTIONS_FD, forgets the descriptor without closing it; this closes it
// too. A socket libssh already closed after an error is left alone.
void DisconnectSession(ssh_session s);

}  // namespace sshclient
