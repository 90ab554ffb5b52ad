#include "support/env.h"

#include <windows.h>

#include <gtest/gtest.h>
#include <stdlib.h>

namespace support {
namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

}  // namespace

void SetEnv(const std::string& name, const std::string& value) {
  EXPECT_TRUE(SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str())) << "set " << name;
  EXPECT_EQ(_wputenv_s(wide(name).c_str(), wide(value).c_str()), 0) << "set " << name;
}

void UnsetEnv(const std::string& name) {
  SetEnvironmentVariableW(wide(name).c_str(), nullptr);
  // An empty value removes the variable from the C runtime's copy.
  _wputenv_s(wide(name).c_str(), L"");
}

const char* ConfigBaseVariable() { return "APPDATA"; }

const char* HomeVariable() { return "USERPROFILE"; }

}  // namespace support
