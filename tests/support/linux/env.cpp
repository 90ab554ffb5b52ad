#include "support/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace support {

void SetEnv(const std::string& name, const std::string& value) {
  EXPECT_EQ(setenv(name.c_str(), value.c_str(), 1), 0) << "setenv " << name;
}

void UnsetEnv(const std::string& name) { unsetenv(name.c_str()); }

const char* ConfigBaseVariable() { return "XDG_CONFIG_HOME"; }

const char* HomeVariable() { return "HOME"; }

}  // namespace support
