// Recognising a busy local port in a listen failure, whichever way the
// operating system words it.
#pragma once

#include "common/error.h"

namespace tunnel {

// True when the error is the address-in-use socket error, or its text says
// so in the Linux/Go wording ("address already in use") or the Windows one
// ("Only one usage of each socket address ...").
bool isAddrInUse(const common::Error& err);

}  // namespace tunnel
