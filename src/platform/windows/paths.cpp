#include "platform/paths.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdlib>

#include "platform/file.h"
#include "platform/lookup.h"
#include "platform/windows/error.h"
#include "platform/windows/text.h"

namespace platform {
namespace {

// A known folder of the user's ("" when the system names none).
std::string knownFolder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::string out;
  if (SUCCEEDED(hr) && path != nullptr) out = win::Narrow(path);
  CoTaskMemFree(path);
  return out;
}

std::string env(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v != nullptr ? win::Narrow(v) : "";
}

// The folder a variable names, else the known folder. The variable comes
// first because it is what users, scripts and our documentation write
// (%APPDATA%, %USERPROFILE%): a session started with it moved, as a
// portable setup or a test does, then finds its files where it points.
std::string variableOrKnown(const wchar_t* name, REFKNOWNFOLDERID id) {
  std::string v = env(name);
  return v.empty() ? knownFolder(id) : v;
}

// Makes dir (owner-only where it is new) and, for a folder only this
// program uses, gives an existing one the owner-only list too.
common::Result<std::string> privateFolder(const std::string& base, const char* below, bool tighten) {
  if (base.empty()) return common::Error(std::string("the user's application data folder is not known"));
  std::string dir = base;
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  dir += below;
  if (auto s = MakeDirs(dir, 0700); !s) return std::move(s).error();
  if (tighten) {
    if (auto s = SetFolderMode(dir, 0700); !s) {
      return common::Wrap(std::move(s).error(), "make \"" + dir + "\" private");
    }
  }
  return dir;
}

}  // namespace

// The configuration folder comes from %AppData% alone: without it the
// program has no place it may call the user's, and says so.
common::Result<std::string> ConfigDir() {
  std::string appData = env(L"APPDATA");
  if (appData.empty()) return common::Error("%AppData% is not defined");
  return privateFolder(appData, "\\Zevrin\\Connect", false);
}

common::Result<std::string> RuntimeDir() {
  // Launch files carrying a session's address live here; a folder that was
  // there before gets the owner-only list whatever it had.
  return privateFolder(variableOrKnown(L"LOCALAPPDATA", FOLDERID_LocalAppData), "\\Zevrin\\Connect\\run", true);
}

std::string HomeDir() {
  return variableOrKnown(L"USERPROFILE", FOLDERID_Profile);
}

// Only %USERPROFILE% names the user's OpenSSH folder here, as OpenSSH for
// Windows reads it.
std::string UserKnownHosts() {
  std::string home = env(L"USERPROFILE");
  if (home.empty()) return "";
  return home + "\\.ssh\\known_hosts";
}

std::string NullDevice() { return "NUL"; }

}  // namespace platform
