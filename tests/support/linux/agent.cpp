#include "support/agent.h"

#include <sstream>
#include <thread>

namespace support {

std::unique_ptr<Agent> Agent::Start() {
  std::unique_ptr<Agent> a(new Agent());
  a->dir_ = std::make_unique<TempDir>();
  a->socket_ = a->dir_->path() / "agent.sock";
  a->childSocket_ = a->socket_.string();
  a->askpass_ = WriteAskpassScript(a->dir_->path());
  // -D keeps ssh-agent in the foreground as our child instead of letting it
  // daemonise out of reach.
  a->process_ = ChildProcess::Spawn({"ssh-agent", "-D", "-a", a->socket_.string()}, {},
                                    a->dir_->path() / "agent.log");
  if (!a->process_) return nullptr;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!a->process_->Running()) {
      ADD_FAILURE() << "ssh-agent exited: " << ReadFile(a->dir_->path() / "agent.log");
      return nullptr;
    }
    // ssh-add -l exits with 2 while it cannot reach the agent, and 0 or 1
    // (keys, no keys) once it can.
    if (std::filesystem::exists(a->socket_)) {
      CommandResult r = RunCommand({"ssh-add", "-l"}, "", a->Env());
      if (r.exitCode == 0 || r.exitCode == 1) return a;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "ssh-agent did not answer on " << a->socket_;
  return nullptr;
}

// Only the Windows fixture has a pipe; here it stays empty and unset.
struct Agent::Pipe {};

Agent::~Agent() = default;

testing::AssertionResult Agent::Add(const std::filesystem::path& privateKey, const std::string& passphrase) {
  EnvAdditions env = Env();
  if (!passphrase.empty()) env.merge(AskpassEnv(askpass_, passphrase, dir_->path() / "askpass.once"));
  CommandResult r = RunCommand({"ssh-add", privateKey.string()}, "", env, std::chrono::seconds(30));
  if (r.exitCode != 0) {
    return testing::AssertionFailure() << "ssh-add " << privateKey << " failed (" << r.exitCode << "): " << r.err;
  }
  return testing::AssertionSuccess();
}

std::vector<std::string> Agent::Fingerprints() const {
  CommandResult r = RunCommand({"ssh-add", "-l", "-E", "sha256"}, "", Env());
  std::vector<std::string> out;
  if (r.exitCode != 0) return out;
  // "256 SHA256:abc comment (ED25519)"
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string bits, fp;
    if (fields >> bits >> fp) out.push_back(fp);
  }
  return out;
}

}  // namespace support
