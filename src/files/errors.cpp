#include "files/errors.h"

#include <array>
#include <string_view>

#include "platform/local_fs.h"
#include "sftp/status.h"

namespace files {
namespace {

// SFTP version 3 status codes that explain words.
constexpr std::uint32_t kNoSuchFile = 2, kPermissionDenied = 3, kFailure = 4, kNoConnection = 6,
                        kConnectionLost = 7, kOpUnsupported = 8;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool containsAny(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string::npos) return true;
  }
  return false;
}

// Any error in the chain whose own text mentions "already exists".
bool textSaysExists(const common::Error& err) {
  for (const common::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (lower(e->Message()).find("already exists") != std::string::npos) return true;
  }
  return false;
}

// At most limit bytes, never ending inside a UTF-8 sequence.
std::string cut(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

common::Error errInvalidPath() { return common::Error::Typed(InvalidPathError{}, "the path is invalid"); }
common::Error errNameNotAllowed() { return common::Error::Typed(NameNotAllowedError{}, "the file name is not allowed"); }
common::Error errSymlink() { return common::Error::Typed(SymlinkError{}, "symbolic link"); }
common::Error errExists() { return common::Error::Typed(ExistsError{}, "already exists"); }

std::string explain(const common::Error& err) {
  if (err.Is<common::CancelledError>()) return "Transfer cancelled.";
  if (err.Is<sftp::StalledError>()) return sftp::kStalledText;
  if (err.Is<InvalidPathError>()) return "the path is invalid";
  if (err.Is<NameNotAllowedError>()) return "the file name is not allowed";
  if (err.Is<SymlinkError>()) return "Symbolic link skipped.";
  if (err.Is<ExistsError>()) return "A file with that name already exists.";

  const sftp::StatusError* status = err.Find<sftp::StatusError>();
  const platform::FileErrorKind local = platform::ClassifyFileError(err);
  if (local == platform::FileErrorKind::DiskFull) return "The disk is full.";
  if (local == platform::FileErrorKind::Permission || (status != nullptr && status->code == kPermissionDenied)) {
    return "Permission denied.";
  }
  if (local == platform::FileErrorKind::NotFound || (status != nullptr && status->code == kNoSuchFile)) {
    return "File not found.";
  }
  if (local == platform::FileErrorKind::Exists || textSaysExists(err)) return "A file with that name already exists.";
  if (status != nullptr) {
    switch (status->code) {
      case kFailure: return "The server rejected the file operation.";
      case kNoConnection:
      case kConnectionLost: return "The SSH connection was interrupted.";
      case kOpUnsupported: return "The server does not support this file operation.";
      default: break;
    }
  }
  const std::string text = lower(err.Message());
  if (containsAny(text, {"permission denied", "access is denied"})) return "Permission denied.";
  if (containsAny(text, {"no such file", "cannot find"})) return "File not found.";
  if (containsAny(text, {"not empty"})) return "The folder is not empty. Only empty folders can be deleted.";
  if (containsAny(text, {"connection reset", "broken pipe", "connection was aborted", "unexpected eof"})) {
    return "The SSH connection was interrupted.";
  }
  if (containsAny(text, {"subsystem"})) return "SFTP is not available on this server.";
  return cut(err.Message(), kExplainLimit);
}

std::string explain(const common::Status& s) { return s ? std::string() : explain(s.error()); }

common::Error explained(const common::Error& err) { return common::Error::WithCause(explain(err), err); }

bool isNotFound(const common::Error& err) {
  if (platform::ClassifyFileError(err) == platform::FileErrorKind::NotFound) return true;
  const sftp::StatusError* status = err.Find<sftp::StatusError>();
  return status != nullptr && status->code == kNoSuchFile;
}

}  // namespace files
