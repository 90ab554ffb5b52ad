#include "support/sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "support/windows/winsock.h"

namespace support::sock {
namespace {

SOCKET sockOf(int fd) { return static_cast<SOCKET>(fd); }

short toPoll(short e) {
  short out = 0;
  if (e & kIn) out |= POLLRDNORM;
  if (e & kOut) out |= POLLWRNORM;
  return out;
}

short fromPoll(short r) {
  short out = 0;
  if (r & (POLLRDNORM | POLLRDBAND)) out |= kIn;
  if (r & POLLWRNORM) out |= kOut;
  if (r & (POLLERR | POLLNVAL)) out |= kErr;
  if (r & POLLHUP) out |= kHup;
  return out;
}

void setBlocking(int fd, bool blocking) {
  u_long nb = blocking ? 0 : 1;
  ioctlsocket(sockOf(fd), FIONBIO, &nb);
}

}  // namespace

bool Poll(std::vector<PollItem>& items, int timeoutMs) {
  // WSAPoll has no "skip this one" entry, so the skipped items stay out.
  std::vector<WSAPOLLFD> fds;
  std::vector<size_t> index;
  for (size_t n = 0; n < items.size(); ++n) {
    items[n].revents = 0;
    if (items[n].fd < 0) continue;
    fds.push_back({sockOf(items[n].fd), toPoll(items[n].events), 0});
    index.push_back(n);
  }
  if (fds.empty()) {
    Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return true;
  }
  if (WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs) == SOCKET_ERROR) return false;
  for (size_t k = 0; k < fds.size(); ++k) items[index[k]].revents = fromPoll(fds[k].revents);
  return true;
}

int AcceptNonblocking(int listener) {
  SOCKET s = accept(sockOf(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return -1;
  setBlocking(static_cast<int>(s), false);
  return static_cast<int>(s);
}

// An accepted socket inherits the listener's nonblocking mode on Windows.
int AcceptBlocking(int listener) {
  SOCKET s = accept(sockOf(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return -1;
  setBlocking(static_cast<int>(s), true);
  return static_cast<int>(s);
}

long RecvNow(int fd, char* buf, size_t len) {
  int n = recv(sockOf(fd), buf, static_cast<int>(len), 0);
  if (n >= 0) return n;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kAgain : kFailed;
}

long RecvWait(int fd, char* buf, size_t len) {
  int n = recv(sockOf(fd), buf, static_cast<int>(len), 0);
  return n >= 0 ? n : kFailed;
}

long SendNow(int fd, const char* buf, size_t len) {
  int n = send(sockOf(fd), buf, static_cast<int>(len), 0);
  if (n >= 0) return n;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kAgain : kFailed;
}

void ShutdownWrite(int fd) { shutdown(sockOf(fd), SD_SEND); }

void ShutdownBoth(int fd) { shutdown(sockOf(fd), SD_BOTH); }

void ResetOnClose(int fd) {
  linger l{1, 0};
  setsockopt(sockOf(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

Fd ConnectNonblocking(int port, bool* pending) {
  StartWinsock();
  SOCKET raw = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  Fd s(raw == INVALID_SOCKET ? -1 : static_cast<int>(raw));
  if (!s.valid()) return s;
  setBlocking(s.get(), false);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = connect(sockOf(s.get()), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  *pending = rc != 0;
  if (rc != 0 && WSAGetLastError() != WSAEWOULDBLOCK) return Fd();
  return s;
}

int PendingError(int fd) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(sockOf(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    return WSAGetLastError();
  }
  return err;
}

std::string LastError() { return "Winsock error " + std::to_string(WSAGetLastError()); }

}  // namespace support::sock
