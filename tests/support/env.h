// Setting and clearing variables of the test process's own environment, as
// tests do to point the code under test at a fixture (SSH_AUTH_SOCK, HOME).
// On Windows both the C runtime's copy and the process environment block
// change, since the code under test may read either.
#pragma once

#include <string>

namespace support {

void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// The variable the program's config folder is found under:
// XDG_CONFIG_HOME on Linux, APPDATA on Windows.
const char* ConfigBaseVariable();
// The variable the user's home (and so ~/.ssh) is found under: HOME on
// Linux, USERPROFILE on Windows.
const char* HomeVariable();

}  // namespace support
