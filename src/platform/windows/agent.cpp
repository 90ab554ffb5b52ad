#include "platform/agent.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "platform/net.h"
#include "platform/windows/socket.h"

namespace platform {
namespace {

common::Error unavailable() { return common::Error("Windows OpenSSH agent is not available"); }

// Where Windows' own OpenSSH agent listens. Its ssh and ssh-add take
// SSH_AUTH_SOCK, when set, as the name of the pipe to use instead.
constexpr wchar_t kDefaultPipe[] = L"\\\\.\\pipe\\openssh-ssh-agent";

// Read as wide characters: the CRT's copy of the environment would pass a
// name through the system's code page.
std::wstring agentPipeName() {
  DWORD n = GetEnvironmentVariableW(L"SSH_AUTH_SOCK", nullptr, 0);
  if (n == 0) return kDefaultPipe;
  std::wstring value(n, L'\0');
  DWORD got = GetEnvironmentVariableW(L"SSH_AUTH_SOCK", value.data(), n);
  if (got == 0 || got >= n) return kDefaultPipe;
  value.resize(got);
  return value;
}

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// Copies bytes both ways between the agent's pipe and one end of a loopback
// socket pair, whose other end libssh holds, because libssh reaches an agent
// only through a socket. One thread runs it and it owns everything it
// touches: the pipe handle, its socket end, its events and its buffers.
// It ends by itself when either side closes (end of data, or any failure),
// and closing the pipe and its socket end then tells the other side.
//
// The thread is detached rather than joined at exit. At the process's
// orderly end the C runtime runs static destructors while other threads
// still run, and then ExitProcess stops them wherever they are; a relay that
// touched a global (a logger, a registry of relays) could crash in the first
// step, and one joined at exit would hold up the end behind an agent that
// never answers. This one touches nothing outside itself but system calls,
// and it allocates nothing once it runs, so being stopped anywhere leaves
// nothing half-done that the rest of the exit needs.
class PipeRelay {
 public:
  static std::unique_ptr<PipeRelay> Make(OwnedHandle pipe, UniqueFd sock) {
    std::unique_ptr<PipeRelay> r(new PipeRelay(std::move(pipe), std::move(sock)));
    r->readOv_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    r->writeOv_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    r->sockEvent_ = WSACreateEvent();
    if (r->readOv_.hEvent == nullptr || r->writeOv_.hEvent == nullptr || r->sockEvent_ == WSA_INVALID_EVENT) {
      return nullptr;
    }
    // Event selection also makes the socket non-blocking, which the relay
    // wants: it never waits in a send or a recv, only in the one wait below.
    if (WSAEventSelect(r->socket(), r->sockEvent_, FD_READ | FD_WRITE | FD_CLOSE) != 0) return nullptr;
    return r;
  }

  ~PipeRelay() {
    // The system may still write into a buffer until a cancelled operation
    // is complete, so the buffers live until then.
    if (readPending_ || writePending_) CancelIoEx(pipe_.get(), nullptr);
    DWORD n = 0;
    if (readPending_) GetOverlappedResult(pipe_.get(), &readOv_, &n, TRUE);
    if (writePending_) GetOverlappedResult(pipe_.get(), &writeOv_, &n, TRUE);
    // A socket end closed with its data written gives libssh end of data
    // rather than a reset.
    shutdown(socket(), SD_SEND);
    (void)sock_.Close();
    pipe_.reset();
    if (readOv_.hEvent != nullptr) CloseHandle(readOv_.hEvent);
    if (writeOv_.hEvent != nullptr) CloseHandle(writeOv_.hEvent);
    if (sockEvent_ != WSA_INVALID_EVENT) WSACloseEvent(sockEvent_);
  }

  // Each turn moves what can move without waiting, then waits for the pipe
  // or the socket. Every state that can move again has an event on its way:
  // a pending pipe operation signals when done, and Winsock signals FD_READ
  // or FD_WRITE again only after a recv or send that found nothing to do.
  void Run() {
    for (;;) {
      if (!reapRead() || !reapWrite() || !sendToSocket() || !startRead() || !recvFromSocket() || !startWrite()) {
        return;
      }
      if (pipeEnded_ && toSocketEnd_ == 0) return;
      if (socketEnded_ && toPipeEnd_ == 0 && !writePending_) return;
      HANDLE events[3] = {sockEvent_};
      DWORD count = 1;
      if (readPending_) events[count++] = readOv_.hEvent;
      if (writePending_) events[count++] = writeOv_.hEvent;
      if (WaitForMultipleObjects(count, events, FALSE, INFINITE) == WAIT_FAILED) return;
      WSANETWORKEVENTS seen{};
      if (WSAEnumNetworkEvents(socket(), sockEvent_, &seen) != 0) return;
    }
  }

 private:
  PipeRelay(OwnedHandle pipe, UniqueFd sock) : pipe_(std::move(pipe)), sock_(std::move(sock)) {}

  SOCKET socket() const { return win::AsSocket(sock_.fd()); }

  static bool pipeClosed(DWORD err) { return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED; }

  // A finished pipe read leaves its bytes for the socket.
  bool reapRead() {
    if (!readPending_ || !HasOverlappedIoCompleted(&readOv_)) return true;
    readPending_ = false;
    DWORD n = 0;
    // ERROR_MORE_DATA: a message-mode pipe had more than the buffer; the
    // rest comes with the next read.
    if (GetOverlappedResult(pipe_.get(), &readOv_, &n, FALSE) || GetLastError() == ERROR_MORE_DATA) {
      toSocketStart_ = 0;
      toSocketEnd_ = n;
      return true;
    }
    if (!pipeClosed(GetLastError())) return false;
    pipeEnded_ = true;
    return true;
  }

  bool reapWrite() {
    if (!writePending_ || !HasOverlappedIoCompleted(&writeOv_)) return true;
    writePending_ = false;
    DWORD n = 0;
    if (!GetOverlappedResult(pipe_.get(), &writeOv_, &n, FALSE)) return false;
    toPipeStart_ += n;
    if (toPipeStart_ >= toPipeEnd_) toPipeStart_ = toPipeEnd_ = 0;
    return true;
  }

  bool sendToSocket() {
    while (toSocketStart_ < toSocketEnd_) {
      int n = send(socket(), reinterpret_cast<const char*>(toSocket_ + toSocketStart_),
                   static_cast<int>(toSocketEnd_ - toSocketStart_), 0);
      if (n > 0) {
        toSocketStart_ += static_cast<DWORD>(n);
        continue;
      }
      return n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK;
    }
    toSocketStart_ = toSocketEnd_ = 0;
    return true;
  }

  bool startRead() {
    if (pipeEnded_ || readPending_ || toSocketEnd_ != 0) return true;
    // An overlapped read that completes at once still signals its event, so
    // both outcomes are reaped the same way.
    if (ReadFile(pipe_.get(), toSocket_, sizeof toSocket_, nullptr, &readOv_)) {
      readPending_ = true;
      return true;
    }
    DWORD err = GetLastError();
    if (err == ERROR_IO_PENDING || err == ERROR_MORE_DATA) {
      readPending_ = true;
      return true;
    }
    if (!pipeClosed(err)) return false;
    pipeEnded_ = true;
    return true;
  }

  bool recvFromSocket() {
    if (socketEnded_ || writePending_ || toPipeEnd_ != 0) return true;
    int n = recv(socket(), reinterpret_cast<char*>(toPipe_), sizeof toPipe_, 0);
    if (n > 0) {
      toPipeStart_ = 0;
      toPipeEnd_ = static_cast<DWORD>(n);
      return true;
    }
    if (n == 0) {
      socketEnded_ = true;
      return true;
    }
    return WSAGetLastError() == WSAEWOULDBLOCK;
  }

  bool startWrite() {
    if (writePending_ || toPipeStart_ >= toPipeEnd_) return true;
    if (WriteFile(pipe_.get(), toPipe_ + toPipeStart_, toPipeEnd_ - toPipeStart_, nullptr, &writeOv_) ||
        GetLastError() == ERROR_IO_PENDING) {
      writePending_ = true;
      return true;
    }
    return false;
  }

  OwnedHandle pipe_;
  UniqueFd sock_;
  OVERLAPPED readOv_{};
  OVERLAPPED writeOv_{};
  WSAEVENT sockEvent_ = WSA_INVALID_EVENT;
  bool readPending_ = false;
  bool writePending_ = false;
  bool pipeEnded_ = false;
  bool socketEnded_ = false;
  // Bytes read from the pipe, [toSocketStart_, toSocketEnd_) not yet sent.
  unsigned char toSocket_[16384];
  DWORD toSocketStart_ = 0;
  DWORD toSocketEnd_ = 0;
  // Bytes read from the socket, [toPipeStart_, toPipeEnd_) not yet written.
  unsigned char toPipe_[16384];
  DWORD toPipeStart_ = 0;
  DWORD toPipeEnd_ = 0;
};

// Opens the agent's pipe, waiting while every instance of it serves another
// client, within kAgentDialTimeout and the token.
OwnedHandle openPipe(const common::Token& token, const std::wstring& name) {
  auto [limited, cancel] = common::WithTimeout(token, kAgentDialTimeout);
  for (;;) {
    if (limited.Done()) return nullptr;
    // SECURITY_IDENTIFICATION: whoever serves the pipe may learn who we are
    // but never act as us; the name comes from the environment.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      cancel();
      OwnedHandle pipe(h);
      // A name that reached a file rather than a pipe (a Unix-style socket
      // path from another environment) is no agent.
      if (GetFileType(h) != FILE_TYPE_PIPE) return nullptr;
      return pipe;
    }
    if (GetLastError() != ERROR_PIPE_BUSY) return nullptr;
    // WaitNamedPipeW takes no token, so it waits in short turns; zero would
    // mean the pipe's default time, hence at least one millisecond.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*limited.Deadline() - common::Clock::now()).count();
    if (left <= 0) return nullptr;
    DWORD turn = static_cast<DWORD>(std::clamp<long long>(left, 1, 50));
    if (!WaitNamedPipeW(name.c_str(), turn) && GetLastError() == ERROR_FILE_NOT_FOUND) return nullptr;
  }
}

}  // namespace

common::Result<Socket> DialSSHAgent(const common::Token& token) {
  if (token.Done()) return unavailable();
  OwnedHandle pipe = openPipe(token, agentPipeName());
  if (!pipe) return unavailable();
  auto pair = StreamPair();
  if (!pair) return unavailable();
  auto relay = PipeRelay::Make(std::move(pipe), std::move(pair->second));
  if (!relay) return unavailable();
  try {
    std::thread([r = std::move(relay)] { r->Run(); }).detach();
  } catch (const std::system_error&) {
    return unavailable();
  }
  return std::move(pair->first);
}

}  // namespace platform
