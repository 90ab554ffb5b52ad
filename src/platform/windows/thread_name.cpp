#include <windows.h>

#include "platform/thread_name.h"
#include "platform/windows/text.h"

namespace platform {

void NameThisThread(const char* name) {
  // SetThreadDescription came with Windows 10 1607 and is missing from
  // Wine's older kernel32, so it is looked up at run time.
  using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const Fn set = [] {
    HMODULE k = GetModuleHandleW(L"kernel32.dll");
    return k ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(k, "SetThreadDescription"))) : nullptr;
  }();
  if (!set) return;
  auto wide = win::Widen(name);
  if (wide) (void)set(GetCurrentThread(), wide->c_str());
}

}  // namespace platform
