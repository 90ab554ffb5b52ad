#include <cerrno>

#include "platform/local_fs.h"

namespace platform {

// Both systems' failures carry an errno value by now (Windows codes are
// mapped where they arise), so one table serves both.
FileErrorKind ClassifyFileError(const common::Error& err) {
  const common::ErrnoError* e = err.Find<common::ErrnoError>();
  if (e == nullptr) return FileErrorKind::Other;
  switch (e->code) {
    case ENOSPC: return FileErrorKind::DiskFull;
    case EACCES:
    case EPERM: return FileErrorKind::Permission;
    // A path through a file ("file/x") is a path that does not exist, as
    // Windows reports it and as sftp-server words it.
    case ENOENT:
    case ENOTDIR: return FileErrorKind::NotFound;
    case EEXIST:
    case ENOTEMPTY: return FileErrorKind::Exists;
    default: return FileErrorKind::Other;
  }
}

}  // namespace platform
