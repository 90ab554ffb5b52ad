#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "platform/windows/error.h"
#include "platform/windows/file_handle.h"
#include "platform/windows/text.h"

namespace platform {
namespace {

// One argument quoted the way the C runtime's command-line parser reads it
// back: backslashes are literal except before a quote, where each is doubled.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') {
      line.append(slashes * 2 + 1, L'\\');
    } else {
      line.append(slashes, L'\\');
    }
    slashes = 0;
    line += c;
  }
  line.append(slashes * 2, L'\\');
  line += L'"';
}

// Reads a pipe to its end on a thread of its own, so that neither pipe can
// fill up and stall the child while we wait on the other.
void drain(HANDLE pipe, std::string& into) {
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
    const size_t room = kMaxProgramOutput - std::min(into.size(), kMaxProgramOutput);
    into.append(buf, std::min(static_cast<size_t>(n), room));
  }
}

}  // namespace

// Only the folders %PATH% names with absolute paths are searched, in order:
// SearchPathW's own order puts the program's folder and the current folder
// first, where a planted ssh.exe would be run instead of the system's.
std::string FindProgram(std::string_view name) {
  auto wide = win::Widen(name);
  if (!wide || wide->empty()) return "";
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) return "";
  std::wstring path(size, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    const bool absolute = (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
                          dir.starts_with(L"\\\\");
    if (!absolute) continue;
    wchar_t found[MAX_PATH];
    DWORD n = SearchPathW(dir.c_str(), wide->c_str(), L".exe", MAX_PATH, found, nullptr);
    if (n == 0 || n >= MAX_PATH) continue;
    const DWORD a = GetFileAttributesW(found);
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    return win::Narrow(std::wstring_view(found, n));
  }
  return "";
}

common::Result<ProgramOutput> RunProgram(const std::string& program, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit) {
  const std::string context = "run " + program;
  auto exe = win::Widen(program);
  if (!exe) return common::Wrap(std::move(exe).error(), context);
  std::wstring line;
  appendQuoted(line, *exe);
  for (const std::string& a : args) {
    auto w = win::Widen(a);
    if (!w) return common::Wrap(std::move(w).error(), context);
    line += L' ';
    appendQuoted(line, *w);
  }

  // The child's ends are inheritable, ours are not; only the three handles
  // named in STARTUPINFO are handed on.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, &inherit, 0)) return win::LastErr(context);
  win::Handle outRead(r), outWrite(w);
  if (!CreatePipe(&r, &w, &inherit, 0)) return win::LastErr(context);
  win::Handle errRead(r), errWrite(w);
  SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
  win::Handle input(CreateFileW(L"NUL", GENERIC_READ, win::kShareAll, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!input) return win::LastErr(context);

  HANDLE handed[3] = {input.get(), outWrite.get(), errWrite.get()};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return win::LastErr(context);
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed, sizeof handed, nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = input.get();
  si.StartupInfo.hStdOutput = outWrite.get();
  si.StartupInfo.hStdError = errWrite.get();
  si.lpAttributeList = attrs;
  // The child and whatever it starts run in a job of their own: a process
  // of its that still holds the pipes when the child is gone (or late) ends
  // with the job, so neither the readers nor the caller wait on it. The job
  // dies with its last handle, should this process end first.
  win::Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return win::LastErr(context);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(exe->c_str(), line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                      nullptr, &si.StartupInfo, &pi);
  const DWORD startErr = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!started) return win::WindowsErr(startErr, context);
  win::Handle process(pi.hProcess);
  win::Handle mainThread(pi.hThread);
  // Only once it is in the job may the child start anything.
  const bool inJob = AssignProcessToJobObject(job.get(), process.get()) != 0;
  ResumeThread(mainThread.get());
  mainThread.Reset();
  outWrite.Reset();
  errWrite.Reset();
  input.Reset();

  ProgramOutput result;
  std::thread outReader(drain, outRead.get(), std::ref(result.out));
  std::thread errReader(drain, errRead.get(), std::ref(result.err));
  const bool late = WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0;
  if (late) TerminateProcess(process.get(), 1);
  // The readers end when the last holder of the pipes' write ends is gone:
  // the child, which alone was handed them (PROC_THREAD_ATTRIBUTE_HANDLE_LIST),
  // and anything it started, which ends with the job.
  if (inJob) TerminateJobObject(job.get(), 1);
  if (late) WaitForSingleObject(process.get(), INFINITE);
  outReader.join();
  errReader.join();
  if (late) return common::Wrap(common::DeadlineExceeded(), context);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return win::LastErr(context);
  result.exitCode = static_cast<int>(code);
  return result;
}

}  // namespace platform
