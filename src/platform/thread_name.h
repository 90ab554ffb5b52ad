// Names for the program's long-lived threads, so that a profiler, a debugger
// or top -H tells the SSH loop from the SFTP reader and the copy workers.
// A name is a label only: nothing depends on it, and a system that cannot
// take one is not an error.
#pragma once

namespace platform {

// Names the calling thread. Linux keeps at most 15 bytes of it.
void NameThisThread(const char* name);

}  // namespace platform
