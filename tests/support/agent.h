// A real ssh-agent per test, listening on a socket in its own temporary
// folder, loaded with the keys the test chooses (or none). Nothing here
// touches the user's agent: SSH_AUTH_SOCK is set only in the environment of
// the children that talk to this one.
//
// Owner: the Agent object owns the ssh-agent process and kills and reaps it
// on destruction.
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
  ~Agent() = default;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::filesystem::path& socket() const { return socket_; }
  // {"SSH_AUTH_SOCK", socket()} for children that should use this agent.
  EnvAdditions Env() const { return {{"SSH_AUTH_SOCK", socket_.string()}}; }

  // Loads a private key with ssh-add; a passphrase reaches ssh-add through
  // an askpass program and the child's environment only.
  testing::AssertionResult Add(const std::filesystem::path& privateKey, const std::string& passphrase = "");
  // The SHA256 fingerprints of the loaded keys, as ssh-add -l lists them.
  std::vector<std::string> Fingerprints() const;

 private:
  Agent() = default;
  std::unique_ptr<TempDir> dir_;
  std::filesystem::path socket_;
  std::filesystem::path askpass_;
  std::optional<ChildProcess> process_;
};

}  // namespace support
