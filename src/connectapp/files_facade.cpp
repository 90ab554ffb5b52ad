// The Files screen's calls: FilesConnect opens the file manager's session
// with a profile's SSH settings, the secret handling and the failure
// wording of a tunnel connect; every other call goes to the files Manager
// as it came. The file manager's SSH connection is its own: the profile's
// tunnel is neither needed nor looked at.
//
// A session lost under the user (a dead link, a sleep) is reopened by the
// next call on the remote side when the profile needs nothing from the user
// (saved secrets, a key, the agent, a known host key); otherwise that call
// says the connection was lost, and the user connects as usual. A session
// the user closed stays closed. Transfers of the lost session still end as
// failed.
//
// Every folder listed on the server is remembered for the session's
// profile (RemoteFolders), and FilesConnect answers it as the folder to show
// first while it is still a folder there. A reopen answers no folder: the
// call that made it goes on with the page's own path.
#include "connectapp/core.h"
#include "files/manager.h"

namespace connectapp {
namespace {

constexpr const char* kUnavailable = "file transfer is not available";
constexpr const char* kLost = "The connection to the server was lost. Connect again.";

FileConnectResult fromConnect(const ConnectResult& c, const std::string& profileID) {
  FileConnectResult r;
  r.OK = c.OK;
  r.ProfileID = profileID;
  static_cast<ConnectPrompt&>(r) = c;
  return r;
}

}  // namespace

common::Result<FileConnectResult> Core::FilesConnect(const std::string& id, const SecretInput& input) {
  if (!Files) return common::Error(kUnavailable);
  auto profile = Profiles->Get(id);
  if (!profile) return std::move(profile).error();

  auto planned = plan(*profile, input);
  if (auto* ask = std::get_if<ConnectResult>(&planned)) return fromConnect(*ask, profile->ID);
  const DialPlan& dial = std::get<DialPlan>(planned);

  logf("opening sftp for profile %s", id);
  auto home = Files->Connect(ctx, id, dial.SSH);
  if (!home) {
    ConnectResult c = failed(home.error(), endpoint(*profile), *profile, dial);
    return fromConnect(c, profile->ID);
  }
  logf("sftp ready for profile %s", id);
  {
    std::lock_guard<std::mutex> g(filesMu);
    filesProfile = id;
  }
  FileConnectResult r;
  r.OK = true;
  r.ProfileID = profile->ID;
  r.RemotePath = startFolder(profile->ID, std::move(*home));
  r.Message = "Connected.";
  return r;
}

std::string Core::startFolder(const std::string& id, std::string home) {
  if (!Places) return home;
  std::string last = Places->Last(id);
  if (last.empty() || last == home) return home;
  // Checked on the session itself: a folder deleted or replaced by a file
  // since would greet the user with an error instead of a listing.
  auto folder = Files->CheckRemoteFolder(id, last);
  if (!folder) {
    logf("remembered folder %q of profile %s is not available (%s); opening the home folder", last, id,
         folder.error());
    return home;
  }
  return std::move(*folder);
}

common::Status Core::reopenFiles() {
  if (!Files) return common::Ok();
  // One reopen at a time; the others find the session open.
  std::lock_guard<std::mutex> g(filesMu);
  if (filesProfile.empty() || Files->State().Connected) return common::Ok();
  auto profile = Profiles->Get(filesProfile);
  if (!profile) return common::Ok();
  auto planned = plan(*profile, {});
  if (std::holds_alternative<ConnectResult>(planned)) return common::Error(kLost);
  logf("reopening sftp for profile %s after a lost connection", profile->ID);
  auto home = Files->Connect(ctx, profile->ID, std::get<DialPlan>(planned).SSH);
  if (!home) {
    logf("sftp reopen failed for profile %s: %v", profile->ID, home.error());
    return common::Error(kLost);
  }
  logf("sftp ready for profile %s", profile->ID);
  return common::Ok();
}

common::Status Core::FilesDisconnect() {
  if (!Files) return common::Ok();
  {
    std::lock_guard<std::mutex> g(filesMu);
    filesProfile.clear();
  }
  if (auto s = Files->Disconnect(); !s) return s;
  logf("sftp disconnected");
  return common::Ok();
}

files::SessionState Core::FilesState() {
  if (!Files) return {};
  return Files->State();
}

common::Result<files::Listing> Core::ListLocalFiles(const std::string& path) {
  if (!Files) return common::Error(kUnavailable);
  return Files->ListLocal(path);
}

common::Result<files::Listing> Core::ListRemoteFiles(const std::string& path) {
  if (!Files) return common::Error(kUnavailable);
  if (auto s = reopenFiles(); !s) return std::move(s).error();
  std::string profileID;
  auto listing = Files->ListRemote(path, &profileID);
  // Of the session that answered: another profile may have been opened
  // since this call began.
  if (listing && Places) Places->Remember(profileID, listing->Path);
  return listing;
}

common::Status Core::CreateLocalFolder(const std::string& parent, const std::string& name) {
  if (!Files) return common::Error(kUnavailable);
  return Files->CreateLocalFolder(parent, name);
}

common::Status Core::CreateRemoteFolder(const std::string& parent, const std::string& name) {
  if (!Files) return common::Error(kUnavailable);
  if (auto s = reopenFiles(); !s) return std::move(s).error();
  return Files->CreateRemoteFolder(parent, name);
}

common::Status Core::RenameLocalFile(const std::string& path, const std::string& newName) {
  if (!Files) return common::Error(kUnavailable);
  return Files->RenameLocal(path, newName);
}

common::Status Core::RenameRemoteFile(const std::string& path, const std::string& newName) {
  if (!Files) return common::Error(kUnavailable);
  if (auto s = reopenFiles(); !s) return std::move(s).error();
  return Files->RenameRemote(path, newName);
}

common::Status Core::DeleteLocalFiles(const std::vector<std::string>& paths) {
  if (!Files) return common::Error(kUnavailable);
  return Files->DeleteLocal(paths);
}

common::Status Core::DeleteRemoteFiles(const std::vector<std::string>& paths) {
  if (!Files) return common::Error(kUnavailable);
  if (auto s = reopenFiles(); !s) return std::move(s).error();
  return Files->DeleteRemote(paths);
}

common::Result<std::string> Core::UploadFiles(const std::vector<std::string>& paths, const std::string& remoteFolder) {
  if (!Files) return common::Error(kUnavailable);
  if (auto s = reopenFiles(); !s) return std::move(s).error();
  return Files->Upload(paths, remoteFolder);
}

common::Result<std::string> Core::DownloadFiles(const std::vector<std::string>& paths, const std::string& localFolder) {
  if (!Files) return common::Error(kUnavailable);
  if (auto s = reopenFiles(); !s) return std::move(s).error();
  return Files->Download(paths, localFolder);
}

std::vector<files::transfer::Transfer> Core::ListTransfers() {
  if (!Files) return {};
  return Files->Transfers();
}

common::Status Core::CancelTransfer(const std::string& id) {
  if (!Files) return common::Error(kUnavailable);
  return Files->Cancel(id);
}

common::Status Core::CancelTransferBatch(const std::string& batchID) {
  if (!Files) return common::Error(kUnavailable);
  return Files->CancelBatch(batchID);
}

common::Status Core::ResolveTransfer(const std::string& id, const std::string& decision) {
  if (!Files) return common::Error(kUnavailable);
  return Files->Resolve(id, decision);
}

void Core::ClearTransfers() {
  if (Files) Files->ClearFinished();
}

}  // namespace connectapp
