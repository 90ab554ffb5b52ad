// The Windows test process's side of the fixture host (see
// support/host_protocol.h): one connection, opened at the first request and
// kept until the process ends, and the translation of paths between Wine's
// Z: drive and the Linux names the host uses.
//
// Owner: the connection is process-wide; a mutex lets one request at a time
// on it, so fixtures on several threads share it safely.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace support::host {

// Sends one request and returns the answer. Failures the host-side fixture
// reported become test failures here. When the host cannot be reached the
// answer is {"ok": false, "error": why}, with a test failure.
nlohmann::json Call(const nlohmann::json& request);

// "Z:\tmp\x" -> "/tmp/x". Wine shows the Linux root as drive Z:, so every
// path both sides can use is under it. A path without a drive ("/usr/...",
// one the build compiled in) keeps its Linux name with '/' throughout; any
// other path is returned as it is.
std::string ToHostPath(const std::filesystem::path& p);
// "/tmp/x" -> "Z:\tmp\x".
std::filesystem::path FromHostPath(const std::string& p);
// A command-line argument or environment value for a Linux program: the
// whole text when it is a Z: path, or the value after "=" of an option
// such as "IdentityFile=Z:\...".
std::string ToHostArg(const std::string& arg);

}  // namespace support::host
