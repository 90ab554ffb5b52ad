#include "platform/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "platform/fd.h"
#include "platform/file.h"
#include "platform/log_line.h"

namespace platform {
namespace {

// Writes every line with one write call on a descriptor opened for appending,
// under the mutex, so lines of different threads never mix.
class FileLogger final : public common::Logger {
 public:
  explicit FileLogger(UniqueFd fd) : fd_(std::move(fd)) {}

  void Log(std::string_view message) override {
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line = stamp;
    // One line break may end the message; every other one (and every other
    // control character) is written escaped, so a text from elsewhere, such
    // as a server's error, can never start a line of its own.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    AppendOneLine(line, message);
    line += '\n';

    std::lock_guard<std::mutex> g(mu_);
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_.fd(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      // A log that cannot be written loses the line; the program goes on.
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::mutex mu_;
  UniqueFd fd_;
};

// The current local time as RFC 3339 with its zone offset, for example
// 2024-03-05T09:07:02+01:00.
std::string rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  long off = local.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return std::string(stamp) + zone;
}

void rotate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size < kLogRotateSize) return;
  const std::string old = path + ".1";
  ::unlink(old.c_str());
  if (::rename(path.c_str(), old.c_str()) != 0) {
    common::Error err = common::ErrnoErr(errno, "rename " + path + " " + old);
    std::fprintf(stderr, "%s log rotate: %s\n", rfc3339Now().c_str(), err.Message().c_str());
  }
}

}  // namespace

common::Result<std::shared_ptr<common::Logger>> OpenLog(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto s = MakeDirs(dir, 0700); !s) return std::move(s).error();
  }
  rotate(path);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return common::ErrnoErr(errno, "open " + path);
  return std::shared_ptr<common::Logger>(std::make_shared<FileLogger>(std::move(fd)));
}

}  // namespace platform
