#include "platform/fd.h"

#include <unistd.h>

namespace platform {

void CloseFd(int fd) { ::close(fd); }

}  // namespace platform
