#include "support/windows/pipe_relay.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include "support/net.h"

namespace support {
namespace {

constexpr DWORD kBuffer = 64 * 1024;

// One overlapped transfer on a pipe, waited for together with the stop
// event; the bytes moved, or -1 at the end of the pipe, an error or a stop.
long pipeIo(HANDLE pipe, HANDLE stop, bool write, char* buf, DWORD len) {
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD got = 0;
  BOOL ok = write ? ::WriteFile(pipe, buf, len, &got, &ov) : ::ReadFile(pipe, buf, len, &got, &ov);
  long result = -1;
  if (ok) {
    result = static_cast<long>(got);
  } else if (GetLastError() == ERROR_IO_PENDING) {
    HANDLE events[2] = {ov.hEvent, stop};
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
      if (GetOverlappedResult(pipe, &ov, &got, FALSE)) result = static_cast<long>(got);
    } else {
      CancelIoEx(pipe, &ov);
      GetOverlappedResult(pipe, &ov, &got, TRUE);
    }
  }
  CloseHandle(ov.hEvent);
  // A zero-byte read is the client's end.
  return result == 0 && !write ? -1 : result;
}

}  // namespace

std::unique_ptr<PipeRelay> PipeRelay::Start(std::wstring pipeName, int port, std::string secret) {
  std::unique_ptr<PipeRelay> r(new PipeRelay());
  r->name_ = std::move(pipeName);
  r->port_ = port;
  r->secret_ = std::move(secret);
  r->stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE first = r->newInstance();
  if (first == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "CreateNamedPipe failed: " << GetLastError();
    return nullptr;
  }
  r->thread_ = std::thread([raw = r.get(), first] { raw->run(first); });
  return r;
}

PipeRelay::~PipeRelay() {
  if (stop_ != nullptr) SetEvent(stop_);
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(mu_);
  for (auto& c : conns_) {
    if (c.sock >= 0) shutdown(static_cast<SOCKET>(c.sock), SD_BOTH);
    CancelIoEx(c.pipe, nullptr);
  }
  for (auto& c : conns_) {
    if (c.toSocket.joinable()) c.toSocket.join();
    if (c.toPipe.joinable()) c.toPipe.join();
    if (c.sock >= 0) closesocket(static_cast<SOCKET>(c.sock));
    CloseHandle(c.pipe);
  }
  if (stop_ != nullptr) CloseHandle(stop_);
}

HANDLE PipeRelay::newInstance() const {
  return CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, kBuffer,
                          kBuffer, 0, nullptr);
}

void PipeRelay::run(HANDLE pending) {
  while (pending != INVALID_HANDLE_VALUE) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool connected = ConnectNamedPipe(pending, &ov) != 0 || GetLastError() == ERROR_PIPE_CONNECTED;
    if (!connected && GetLastError() == ERROR_IO_PENDING) {
      HANDLE events[2] = {ov.hEvent, stop_};
      DWORD n = 0;
      if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
        connected = GetOverlappedResult(pending, &ov, &n, FALSE) != 0;
      } else {
        CancelIoEx(pending, &ov);
        GetOverlappedResult(pending, &ov, &n, TRUE);
        CloseHandle(ov.hEvent);
        CloseHandle(pending);
        return;
      }
    }
    CloseHandle(ov.hEvent);
    // The next instance exists before this client is served, so a second
    // client never finds the name missing.
    HANDLE next = newInstance();
    if (connected) {
      serve(pending);
    } else {
      CloseHandle(pending);
    }
    pending = next;
    if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) {
      if (pending != INVALID_HANDLE_VALUE) CloseHandle(pending);
      return;
    }
  }
}

void PipeRelay::serve(HANDLE pipe) {
  Fd sock = ConnectLoopback(port_);
  if (!sock.valid() || !SendAll(sock.get(), secret_)) {
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
    return;
  }
  std::lock_guard<std::mutex> g(mu_);
  Conn& c = conns_.emplace_back();
  c.pipe = pipe;
  c.sock = sock.release();
  c.toSocket = std::thread([this, &c] { pipeToSocket(c); });
  c.toPipe = std::thread([this, &c] { socketToPipe(c); });
}

void PipeRelay::pipeToSocket(Conn& c) {
  char buf[kBuffer];
  for (;;) {
    long n = pipeIo(c.pipe, stop_, false, buf, sizeof buf);
    if (n < 0 || !SendAll(c.sock, std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  // The agent sees the client's end and closes its side, which ends the
  // other direction.
  shutdown(static_cast<SOCKET>(c.sock), SD_SEND);
}

void PipeRelay::socketToPipe(Conn& c) {
  char buf[kBuffer];
  for (;;) {
    int n = recv(static_cast<SOCKET>(c.sock), buf, sizeof buf, 0);
    if (n <= 0) break;
    long off = 0;
    while (off < n) {
      long w = pipeIo(c.pipe, stop_, true, buf + off, static_cast<DWORD>(n - off));
      if (w <= 0) break;
      off += w;
    }
    if (off < n) break;
  }
  // The client reads the end of the pipe once the agent has closed.
  FlushFileBuffers(c.pipe);
  DisconnectNamedPipe(c.pipe);
}

}  // namespace support
