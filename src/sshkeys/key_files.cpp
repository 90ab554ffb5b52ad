#include "sshkeys/key_files.h"

#include <cerrno>

#include "platform/file.h"
#include "platform/lookup.h"
#include "platform/sync.h"
#include "sshkeys/generate.h"
#include "sshkeys/names.h"

namespace sshkeys {
namespace {

constexpr unsigned kPrivateMode = 0600;
constexpr unsigned kPublicMode = 0644;

bool alreadyExists(const common::Error& err) {
  const auto* e = err.Find<common::ErrnoError>();
  return e != nullptr && e->code == EEXIST;
}

// Removal of a file this call created; "does not exist" counts as removed.
common::Status removeCreated(const std::string& path) {
  auto s = platform::RemoveFile(path);
  if (!s && !platform::IsNotExist(s.error())) return s;
  return common::Ok();
}

common::Status writeKeyFile(const std::string& path, std::string_view data, unsigned mode) {
  // O_EXCL and O_NOFOLLOW: an existing file, folder or link, dangling or
  // not, makes the create fail, so nothing is ever truncated or reached
  // through a link. The creation error goes back unchanged so that the
  // caller sees "already exists".
  auto fd = platform::OpenSyncedFile(path, platform::OpenFor::CreateNew, mode);
  if (!fd) return std::move(fd).error();
  common::Status s = platform::WriteAllFd(*fd, data, path);
  if (s) s = platform::FlushFd(*fd, path);
  common::Status closed = fd->Close();
  if (s && closed) return common::Ok();
  common::Error err = s ? std::move(closed).error() : std::move(s).error();
  if (auto removed = removeCreated(path); !removed) {
    return common::Error::WithCause(err.Message() + " (cleanup failed: " + removed.error().Message() + ")",
                                    std::move(err));
  }
  return err;
}

common::Error collision(const std::string& folder, const std::string& name, bool privateExists,
                        bool publicExists) {
  CollisionError c{name, "", privateExists, publicExists};
  if (auto suggested = SuggestName(folder, name)) c.SuggestedName = *suggested;
  std::string text = c.Text();
  return common::Error::Typed(std::move(c), std::move(text));
}

}  // namespace

common::Status WriteKeyPair(const std::string& folder, const std::string& name, std::string_view privateText,
                            std::string_view publicLine) {
  const std::string privatePath = JoinPath(folder, name);
  const std::string publicPath = privatePath + ".pub";
  // On Linux the mode is the whole protection; the file exists with 0600
  // before its first key byte is written.
  if (auto s = writeKeyFile(privatePath, privateText, kPrivateMode); !s) {
    if (alreadyExists(s.error())) return collision(folder, name, true, false);
    return common::Wrap(std::move(s).error(), "could not save the private key");
  }
  std::string publicText(publicLine);
  publicText += '\n';
  if (auto s = writeKeyFile(publicPath, publicText, kPublicMode); !s) {
    if (!removeCreated(privatePath)) {
      return common::Error("could not save the public key, and the new private key could not be removed");
    }
    if (alreadyExists(s.error())) return collision(folder, name, false, true);
    return common::Wrap(std::move(s).error(), "could not save the public key");
  }
  return common::Ok();
}

}  // namespace sshkeys
