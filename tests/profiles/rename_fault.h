// A fault at the operating-system boundary: this test binary defines its own
// rename(), which the code under test calls instead of the C library's. While
// armed, renames of a temporary file onto the armed destination fail with EIO,
// as a full or failing disk would make them fail; every other rename goes to
// the kernel unchanged.
#pragma once

#include <string>

namespace testfault {

void FailRenamesOnto(const std::string& destination);
void StopFailingRenames();

}  // namespace testfault
