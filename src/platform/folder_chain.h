// Walking down a chain of folders below a root without following a link on
// the way, for code that writes below a folder the user chose: a link put
// anywhere under it (by the user, another program or an attacker) must not
// lead a write into a folder outside it.
#pragma once

#include <string>

#include "common/result.h"

namespace platform {

// A folder of the chain is a symbolic link.
struct LinkInPathError {};

// Opens each folder of rel ("/"-separated, relative) in turn, each relative
// to the one opened before it and without following a link; root itself is
// opened as it is (the user chose it). A link among them fails with
// LinkInPathError. A missing folder ends the check with success (the caller
// makes it, and a folder made new is no link), and so does an entry that is
// not a folder (making a folder there reports it).
common::Status CheckFolderChain(const std::string& root, const std::string& rel);

}  // namespace platform
