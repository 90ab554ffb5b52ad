#include "sshclient/libssh_handles.h"

#include "platform/fd.h"

namespace sshclient {

void DisconnectSession(ssh_session s) {
  if (s == nullptr) return;
  // -1 once libssh has closed the socket itself (a read or write error).
  int fd = FromLibsshSocket(ssh_get_fd(s));
  ssh_disconnect(s);
  if (fd >= 0) (void)platform::UniqueFd(fd).Close();
}

}  // namespace sshclient
