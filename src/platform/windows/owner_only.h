// Owner-only access on Windows, the counterpart of a 0600 file or a 0700
// folder: a protected access list (nothing inherited from the folder above)
// with one entry, full access for the user the process runs as. Windows
// OpenSSH refuses a private key file readable by anyone else ("UNPROTECTED
// PRIVATE KEY FILE"), and profiles and known hosts are kept the same way.
#pragma once

#include <windows.h>

#include <memory>
#include <string_view>

#include "common/result.h"

namespace platform::win {

// True when a POSIX mode gives nothing to group and others.
inline bool IsOwnerOnlyMode(unsigned mode) { return (mode & 077) == 0; }

// The security to create a file or folder with. Owner: the caller; the
// attributes point into the object, which must outlive their use. A
// folder's entry is inherited by what is made inside it.
class OwnerOnly {
 public:
  enum class For { File, Folder };
  static common::Result<OwnerOnly> Make(For what);

  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }
  PACL Acl() const { return reinterpret_cast<PACL>(acl_.get()); }

 private:
  OwnerOnly() = default;
  std::unique_ptr<unsigned char[]> user_;  // TOKEN_USER, holding the SID
  std::unique_ptr<unsigned char[]> acl_;
  std::unique_ptr<SECURITY_DESCRIPTOR> descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

// Gives an open file or folder (opened with WRITE_DAC) the owner-only list.
common::Status MakeOwnerOnly(HANDLE h, OwnerOnly::For what, std::string_view context);

// Security attributes for a new object with mode: owner-only ones when the
// mode asks for that, else none (the folder's inherited list applies).
// holder keeps them alive.
common::Result<SECURITY_ATTRIBUTES*> AttributesForMode(unsigned mode, OwnerOnly::For what,
                                                       std::unique_ptr<OwnerOnly>& holder);

}  // namespace platform::win
