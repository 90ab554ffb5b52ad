#include "support/keys.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/process.h"
#include "support/temp_dir.h"

namespace support {
namespace {

const char* formatArg(KeyFormat f) {
  switch (f) {
    case KeyFormat::OpenSsh:
      return nullptr;  // ssh-keygen's default for new keys
    case KeyFormat::Pem:
      return "PEM";
    case KeyFormat::Pkcs8:
      return "PKCS8";
  }
  return nullptr;
}

const char* formatTag(KeyFormat f) {
  switch (f) {
    case KeyFormat::OpenSsh:
      return "";
    case KeyFormat::Pem:
      return "_pem";
    case KeyFormat::Pkcs8:
      return "_pkcs8";
  }
  return "";
}

std::string trimNewline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

std::filesystem::path MakeKey(const std::filesystem::path& dir, const KeyOptions& options) {
  if (options.type != "ed25519" && options.type != "rsa" && options.type != "ecdsa") {
    ADD_FAILURE() << "MakeKey: unknown key type " << options.type;
    return {};
  }
  if (options.type == "ed25519" && options.format != KeyFormat::OpenSsh) {
    ADD_FAILURE() << "MakeKey: ssh-keygen writes ed25519 keys only in the OpenSSH format";
    return {};
  }
  std::string name = options.name;
  if (name.empty()) {
    name = "id_" + options.type + formatTag(options.format) + (options.passphrase.empty() ? "" : "_enc");
  }
  auto path = dir / name;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::filesystem::remove(path.string() + ".pub", ec);

  std::vector<std::string> argv{"ssh-keygen", "-q", "-t", options.type};
  int bits = options.bits != 0 ? options.bits : (options.type == "rsa" ? 2048 : 0);
  if (bits != 0) {
    argv.push_back("-b");
    argv.push_back(std::to_string(bits));
  }
  // The passphrase goes on ssh-keygen's command line: it is a throwaway test
  // secret, and ssh-keygen offers no other non-interactive way in.
  argv.insert(argv.end(), {"-N", options.passphrase, "-C", options.comment, "-f", path.string()});
  if (const char* m = formatArg(options.format)) argv.insert(argv.end(), {"-m", m});
  CommandResult r = RunCommand(argv);
  if (r.exitCode != 0) {
    ADD_FAILURE() << "ssh-keygen -t " << options.type << " failed (" << r.exitCode << "): " << r.err;
    return {};
  }
  return path;
}

std::string PublicKeyLine(const std::filesystem::path& privateKeyPath) {
  return trimNewline(ReadFile(privateKeyPath.string() + ".pub"));
}

std::string Fingerprint(const std::filesystem::path& keyPath) {
  CommandResult r = RunCommand({"ssh-keygen", "-l", "-E", "sha256", "-f", keyPath.string()});
  EXPECT_EQ(r.exitCode, 0) << "ssh-keygen -l: " << r.err;
  // "256 SHA256:abc comment (ED25519)"
  std::istringstream in(r.out);
  std::string bitsField, fp;
  in >> bitsField >> fp;
  return fp;
}

}  // namespace support
