// On Windows the commands and children run on the Linux side: the fixture
// host starts them with the Linux implementation of these same functions,
// and a ChildProcess here is the host's number for its child.
#include "support/process.h"

#include <gtest/gtest.h>

#include "support/host_protocol.h"
#include "support/windows/host_client.h"

namespace support {
namespace {

using nlohmann::json;

json hostArgv(const std::vector<std::string>& argv) {
  json out = json::array();
  for (const auto& a : argv) out.push_back(host::ToHostArg(a));
  return out;
}

json hostEnv(const EnvAdditions& env) {
  json out = json::object();
  for (const auto& [k, v] : env) out[k] = host::ToHostArg(v);
  return out;
}

}  // namespace

std::string PeerPath(const std::filesystem::path& p) { return host::ToHostPath(p); }

CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& stdinText,
                         const EnvAdditions& env, std::chrono::milliseconds timeout) {
  json a = host::Call({{"op", "run"},
                       {"argv", hostArgv(argv)},
                       {"stdin", host::ToHex(stdinText)},
                       {"env", hostEnv(env)},
                       {"timeoutMs", timeout.count()}});
  CommandResult r;
  if (!a.value("ok", false)) {
    r.err = "run " + argv.at(0) + ": " + a.value("error", std::string("fixture host failed"));
    return r;
  }
  r.exitCode = a.value("exitCode", -1);
  r.out = host::FromHex(a.value("out", ""));
  r.err = host::FromHex(a.value("err", ""));
  return r;
}

std::optional<ChildProcess> ChildProcess::Spawn(const std::vector<std::string>& argv, const EnvAdditions& env,
                                                const std::filesystem::path& outputPath, Group group) {
  // /dev/null is a Linux name already; anything else is a test's file.
  std::string output = outputPath == "/dev/null" ? "/dev/null" : host::ToHostPath(outputPath);
  json a = host::Call({{"op", "child.spawn"},
                       {"argv", hostArgv(argv)},
                       {"env", hostEnv(env)},
                       {"output", output},
                       {"ownGroup", group == Group::Own}});
  if (!a.value("ok", false)) {
    ADD_FAILURE() << "spawn " << argv.at(0) << ": " << a.value("error", std::string("fixture host failed"));
    return std::nullopt;
  }
  return ChildProcess(a.at("id").get<pid_t>(), group);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), group_(other.group_), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) host::Call({{"op", "child.release"}, {"id", pid_}});
    pid_ = std::exchange(other.pid_, -1);
    group_ = other.group_;
    status_ = other.status_;
  }
  return *this;
}

// The host's own ChildProcess kills and reaps what is still running when it
// is released.
ChildProcess::~ChildProcess() {
  if (pid_ > 0) host::Call({{"op", "child.release"}, {"id", pid_}});
}

bool ChildProcess::Running() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)).has_value(); }

void ChildProcess::Signal(int sig) const {
  if (pid_ <= 0 || status_) return;
  // The numbers the Windows runtime defines (SIGINT, SIGTERM) are Linux's.
  host::Call({{"op", "child.signal"}, {"id", pid_}, {"signal", sig}});
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return -1;
  json a = host::Call({{"op", "child.wait"}, {"id", pid_}, {"timeoutMs", timeout.count()}});
  if (!a.value("ok", false)) {
    status_ = -1;
  } else if (!a["code"].is_null()) {
    status_ = a["code"].get<int>();
  }
  return status_;
}

void ChildProcess::Terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || status_) return;
  host::Call({{"op", "child.terminate"}, {"id", pid_}, {"graceMs", grace.count()}});
  Wait(std::chrono::milliseconds(0));
}

}  // namespace support
