// A real ssh-agent per test, listening on a socket in its own temporary
// folder, loaded with the keys the test chooses (or none). Nothing here
// touches the user's agent: SSH_AUTH_SOCK is set only in the environment of
// the children that talk to this one.
//
// On Windows the agent runs on the Linux side under the fixture host, and
// the test process offers it to the program under test as a named pipe, as
// Windows' OpenSSH agent is offered; socket() is that pipe's name, while
// Env() names the agent's Unix socket for the OpenSSH tools the host runs.
//
// Owner: the Agent object owns the ssh-agent process (on Windows, its
// session on the fixture host and the pipe server with its threads) and
// ends it on destruction.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace support {

class Agent {
 public:
  // Starts ssh-agent and returns once it answers; nullptr, with a test
  // failure, when it cannot.
  static std::unique_ptr<Agent> Start();
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Where the program under test finds the agent: a Unix socket on Linux,
  // a named pipe on Windows.
  const std::filesystem::path& socket() const { return socket_; }
  // {"SSH_AUTH_SOCK", ...} for children (the OpenSSH tools) that should use
  // this agent: socket() on Linux, the agent's Unix socket on Windows.
  EnvAdditions Env() const { return {{"SSH_AUTH_SOCK", childSocket_}}; }

  // Loads a private key with ssh-add; a passphrase reaches ssh-add through
  // an askpass program and the child's environment only.
  testing::AssertionResult Add(const std::filesystem::path& privateKey, const std::string& passphrase = "");
  // The SHA256 fingerprints of the loaded keys, as ssh-add -l lists them.
  std::vector<std::string> Fingerprints() const;

 private:
  Agent() = default;
  std::unique_ptr<TempDir> dir_;
  std::filesystem::path socket_;
  std::string childSocket_;
  std::filesystem::path askpass_;
  std::optional<ChildProcess> process_;
  // Windows only: the fixture host's number for this agent, and the pipe
  // server relaying to it.
  int hostId_ = -1;
  struct Pipe;
  std::unique_ptr<Pipe> pipe_;
};

}  // namespace support
