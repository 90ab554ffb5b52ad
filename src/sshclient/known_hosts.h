// Reading OpenSSH known_hosts files and checking a presented host key
// against them, the way ssh(1) matches its own files: comma-separated host
// patterns with "*", "?" and "!" negation, "[host]:port" names for ports
// other than 22, hashed names ("|1|salt|hash"), and the "@revoked" and
// "@cert-authority" markers. Keys are compared as wire blobs, so key types the
// program cannot use still match, mismatch and revoke correctly.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sshclient/public_key.h"

namespace sshclient {

// A stored key and where it was found.
struct KnownKey {
  PublicKey key;
  std::string file;
  int line = 0;
};

enum class Marker { None, Revoked, CertAuthority };

// One host pattern of a line: plain text with wildcards, or a hashed name.
struct HostPattern {
  bool negated = false;
  bool hashed = false;
  std::string text;                  // plain patterns, lower case
  std::vector<std::uint8_t> salt;    // hashed names
  std::vector<std::uint8_t> digest;  // hashed names: HMAC-SHA1 of the name under salt
};

// One key line of a known_hosts file.
struct KnownHostsEntry {
  Marker marker = Marker::None;
  std::vector<HostPattern> patterns;
  KnownKey key;
};

enum class HostKeyOutcome {
  Accepted,  // a line for the host holds the presented key
  Revoked,   // the presented key is listed under "@revoked"
  Mismatch,  // no line for the host holds the key; see known (empty: unknown host)
};

struct HostKeyCheck {
  HostKeyOutcome outcome = HostKeyOutcome::Mismatch;
  std::vector<KnownKey> known;  // Mismatch: the keys of every line for the host, in file order
};

// A line that is neither a comment, a blank line nor a well-formed key line.
struct SkippedLine {
  std::string file;
  int line = 0;
  std::string why;
};

// What a read does with a file that is not there.
enum class IfMissing { Fail, ReadAsEmpty };

struct KnownHostsFile {
  std::string path;
  IfMissing ifMissing = IfMissing::Fail;
};

// The contents of a list of known_hosts files, read once; immutable and so
// safe to share between threads.
class KnownHosts {
 public:
  // Reads the files in order. A file that cannot be read fails the whole
  // read (a missing one only when it is IfMissing::Fail). Malformed lines are
  // passed over, as ssh(1) does, and listed in Skipped().
  static common::Result<KnownHosts> Read(const std::vector<KnownHostsFile>& files);
  // Every file IfMissing::Fail.
  static common::Result<KnownHosts> Read(const std::vector<std::string>& files);
  // Parses one file's text; file is the name used in KnownKey and Skipped().
  static KnownHosts Parse(std::string_view content, const std::string& file);

  // Checks key for the server at hostPort ("host:port" or "[host]:port").
  // Revoked wins over everything, then any matching line with an equal key.
  // Fails only when hostPort does not split or its port is not a port number.
  common::Result<HostKeyCheck> Check(std::string_view hostPort, const PublicKey& key) const;

  // The types of the keys stored for the server at hostPort, each once, in
  // file order; empty when hostPort does not split.
  std::vector<std::string> KeyTypes(std::string_view hostPort) const;

  const std::vector<KnownHostsEntry>& Entries() const { return entries_; }
  // The malformed lines the read passed over, in file order.
  const std::vector<SkippedLine>& Skipped() const { return skipped_; }

 private:
  std::vector<KnownHostsEntry> entries_;
  std::vector<SkippedLine> skipped_;
};

// Whether line is a well-formed key line (with or without a marker), as
// opposed to a comment, a blank line or a malformed line.
bool IsKnownHostsKeyLine(std::string_view line);

// Parses the patterns of a known_hosts host field. An empty field or a bad
// hashed name is an error.
common::Result<std::vector<HostPattern>> ParseHostPatterns(std::string_view field);

// Whether the patterns select name, the known-hosts form of an address
// (compared without regard to ASCII letter case, as ssh(1) does): one
// positive pattern must match and no negated one.
bool PatternsMatch(const std::vector<HostPattern>& patterns, std::string_view name);



// The known_hosts line for addresses (each normalised, joined with commas)
// and key: "addresses type base64", no comment.
std::string KnownHostLine(const std::vector<std::string>& addresses, const PublicKey& key);

}  // namespace sshclient
