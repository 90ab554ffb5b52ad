// Creating, renaming and deleting on both sides. Nothing here is recursive
// and nothing replaces what exists: deleting takes only files, links and
// empty folders, creating and renaming refuse an existing target.
#include "common/text.h"
#include "files/errors.h"
#include "files/manager.h"
#include "files/paths.h"
#include "platform/local_fs.h"
#include "platform/lookup.h"

namespace files {
namespace {

constexpr unsigned kFolderMode = 0755;
constexpr const char* kNotEmpty = "The folder is not empty. Only empty folders can be deleted.";
constexpr const char* kTargetExists = "A file with that name already exists.";

// Tries every path, in order, even after a failure; the texts of all
// failures joined by a space.
template <class F>
common::Status deleteEach(const std::vector<std::string>& paths, F deleteOne) {
  if (paths.empty()) return common::Error("select a file or folder");
  std::string failures;
  for (const std::string& p : paths) {
    if (auto s = deleteOne(p); !s) {
      if (!failures.empty()) failures += ' ';
      failures += s.error().Message();
    }
  }
  if (failures.empty()) return common::Ok();
  return common::Error(std::move(failures));
}

common::Status mkdirLocalClean(const std::string& folder, int depth, std::vector<std::string>* made) {
  if (depth > kMaxMkdirDepth) return common::Error("directory is too deep");
  auto info = platform::LStatPath(folder);
  if (info) {
    if (info->type == platform::FileType::Symlink) return errSymlink();
    if (info->type == platform::FileType::Directory) return common::Ok();
    return common::Error("destination exists and is not a folder");
  }
  if (!isNotFound(info.error())) return std::move(info).error();
  std::string parent = localDir(folder);
  if (parent != folder) {
    if (auto s = mkdirLocalClean(parent, depth + 1, made); !s) return s;
  }
  if (auto s = platform::MakeDir(folder, kFolderMode); !s) {
    // Another worker may have made it meanwhile.
    auto again = platform::LStatPath(folder);
    if (again && again->type == platform::FileType::Directory) return common::Ok();
    return s;
  }
  if (made != nullptr) made->push_back(folder);
  return common::Ok();
}

common::Status mkdirRemoteClean(const common::Token& token, sftp::Client& client, const std::string& folder,
                                int depth, std::vector<std::string>* made) {
  if (depth > kMaxMkdirDepth) return common::Error("directory is too deep");
  auto info = client.LStat(token, folder);
  if (info) {
    if (info->IsLink()) return errSymlink();
    if (info->IsDir()) return common::Ok();
    return common::Error("destination exists and is not a folder");
  }
  if (!isNotFound(info.error())) return std::move(info).error();
  std::string parent = remoteDir(folder);
  if (parent != folder) {
    if (auto s = mkdirRemoteClean(token, client, parent, depth + 1, made); !s) return s;
  }
  if (auto s = client.Mkdir(token, folder); !s) {
    auto again = client.LStat(token, folder);
    if (again && again->IsDir() && !again->IsLink()) return common::Ok();
    return s;
  }
  if (made != nullptr) made->push_back(folder);
  return common::Ok();
}

}  // namespace

common::Status mkdirLocal(const std::string& folder, std::vector<std::string>* made) {
  auto clean = cleanLocal(folder);
  if (!clean || clean->empty() || *clean == kDrives) return errInvalidPath();
  return mkdirLocalClean(*clean, 0, made);
}

common::Status mkdirRemote(const common::Token& token, sftp::Client& client, const std::string& folder,
                           std::vector<std::string>* made) {
  auto clean = cleanRemote(folder);
  if (!clean) return std::move(clean).error();
  return mkdirRemoteClean(token, client, *clean, 0, made);
}

common::Status Manager::CreateLocalFolder(const std::string& parent, const std::string& name) {
  auto folder = localPathArg(parent);
  if (!folder || folder->empty() || *folder == kDrives) return common::Error("the local folder is invalid");
  if (!validSingleName(name, Side::Local)) return common::Error("enter a folder name without path separators");
  std::string target = joinLocal(*folder, name);
  if (platform::LStatPath(target)) return common::Error(kTargetExists);
  // mkdir itself never replaces: a folder made meanwhile fails as "exists".
  if (auto s = platform::MakeDir(target, kFolderMode); !s) return explained(s.error());
  logf("created local folder %s", target);
  return common::Ok();
}

common::Status Manager::CreateRemoteFolder(const std::string& parent, const std::string& name) {
  auto lease = acquire();
  if (!lease) return std::move(lease).error();
  const common::Token& token = shutToken();
  auto folder = remotePathArg((*lease)->home, parent);
  if (!folder) return explained(folder.error());
  if (!validSingleName(name, Side::Remote)) return common::Error("enter a folder name without path separators");
  auto target = safeRemoteJoin(*folder, name);
  if (!target) return common::Error("enter a folder name without path separators");
  auto existing = (*lease)->sftp->LStat(token, *target);
  if (existing) return common::Error(kTargetExists);
  if (!isNotFound(existing.error())) return explained(existing.error());
  if (auto s = (*lease)->sftp->Mkdir(token, *target); !s) return explained(s.error());
  logf("created remote folder %s", *target);
  return common::Ok();
}

common::Status Manager::RenameLocal(const std::string& path, const std::string& newName) {
  auto source = localPathArg(path);
  if (!source || source->empty() || *source == kDrives) return common::Error("the local path is invalid");
  if (!validSingleName(newName, Side::Local)) return common::Error("enter a name without path separators");
  std::string target = joinLocal(localDir(*source), newName);

  // refuseReplace: only the source itself (a change of letter case on a
  // volume that ignores case) may already be there. Another name of the
  // same file (a hard link) is a different entry and is not replaced.
  bool sameObject = false;
  auto existing = platform::LStatPath(target);
  if (existing) {
    auto src = platform::LStatPath(*source);
    std::string_view oldName = std::string_view(*source).substr(localDir(*source).size());
    if (!oldName.empty() && oldName.front() == kLocalSeparator) oldName.remove_prefix(1);
    sameObject = src && src->device == existing->device && src->inode == existing->inode &&
                 common::EqualFold(oldName, newName);
    if (!sameObject) return common::Error(kTargetExists);
  } else if (!isNotFound(existing.error())) {
    return explained(existing.error());
  }
  // A case change must be a plain rename (the volume sees the target as the
  // source); every other rename refuses a target that appeared meanwhile.
  common::Status s = sameObject ? platform::RenameReplacing(*source, target) : platform::RenameNoReplace(*source, target);
  if (!s) {
    if (platform::ClassifyFileError(s.error()) == platform::FileErrorKind::Exists) return common::Error(kTargetExists);
    return explained(s.error());
  }
  logf("renamed local path %s", target);
  return common::Ok();
}

common::Status Manager::RenameRemote(const std::string& path, const std::string& newName) {
  auto lease = acquire();
  if (!lease) return std::move(lease).error();
  const common::Token& token = shutToken();
  auto source = remotePathArg((*lease)->home, path);
  if (!source) return explained(source.error());
  if (!validSingleName(newName, Side::Remote)) return common::Error("enter a name without path separators");
  auto target = safeRemoteJoin(remoteDir(*source), newName);
  if (!target) return common::Error("enter a name without path separators");
  if (*target == *source) return common::Ok();
  auto existing = (*lease)->sftp->LStat(token, *target);
  if (existing) return common::Error(kTargetExists);
  if (!isNotFound(existing.error())) return explained(existing.error());
  if (auto s = (*lease)->sftp->Rename(token, *source, *target); !s) return explained(s.error());
  logf("renamed remote path %s", *target);
  return common::Ok();
}

common::Status Manager::DeleteLocal(const std::vector<std::string>& paths) {
  return deleteEach(paths, [this](const std::string& p) -> common::Status {
    auto clean = localPathArg(p);
    if (!clean || clean->empty() || *clean == kDrives) return common::Error("the local path is invalid");
    auto info = platform::LStatPath(*clean);
    if (!info) return explained(info.error());
    bool folder = info->type == platform::FileType::Directory;
    common::Status s = folder ? platform::RemoveDir(*clean) : platform::RemoveFile(*clean);
    if (!s) return folder ? common::Error(kNotEmpty) : explained(s.error());
    logf("deleted local path %s", *clean);
    return common::Ok();
  });
}

common::Status Manager::DeleteRemote(const std::vector<std::string>& paths) {
  auto lease = acquire();
  if (!lease) return std::move(lease).error();
  const common::Token& token = shutToken();
  sftp::Client& client = *(*lease)->sftp;
  return deleteEach(paths, [&](const std::string& p) -> common::Status {
    auto clean = remotePathArg((*lease)->home, p);
    if (!clean) return explained(clean.error());
    auto info = client.LStat(token, *clean);
    if (!info) return explained(info.error());
    bool folder = info->IsDir() && !info->IsLink();
    common::Status s = folder ? client.Rmdir(token, *clean) : client.Remove(token, *clean);
    if (!s) return folder ? common::Error(kNotEmpty) : explained(s.error());
    logf("deleted remote path %s", *clean);
    return common::Ok();
  });
}

}  // namespace files
