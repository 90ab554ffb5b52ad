#include "platform/limits.h"

namespace platform {

// Nothing to raise: Windows sets no per-process limit on sockets or handles
// that a program could lift (a process may hold about sixteen million
// handles), and the C runtime's own limit (_setmaxstdio) applies only to its
// FILE streams and descriptors, which the program never uses for sockets.
void RaiseOpenFileLimit() {}

}  // namespace platform
