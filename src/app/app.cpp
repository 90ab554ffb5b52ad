/*
 * Implements the calls the page can make and the hooks the window shell uses. An App holds either
 * an open core or the message telling why opening failed, and most calls first ask ready(), so
 * core_ is never dereferenced when it is absent. What passes the guard goes on to the core, or to
 * the sshkeys functions for key work. Dialogs and the clipboard go through the window context
 * instead, which is there only once startup has stored it, so a missing window is checked
 * separately from a missing core.
 */
#include "app/app.h"

#include "common/text.h"

namespace app {

// beforeClose compares the answer with the first label as text, so "Disconnect and Quit" must be
// changed in both places together. "Cancel" is both the default and the cancel button, which makes
// keeping the tunnels the outcome of an unconsidered answer.
QuestionDialog CloseConfirmation() {
  return QuestionDialog{
      .title = "Quit Zevrin Connect",
      .message = "One or more SSH tunnels are still active. Disconnect them and quit?",
      .buttons = {"Disconnect and Quit", "Cancel"},
      .defaultButton = "Cancel",
      .cancelButton = "Cancel",
  };
}

std::unique_ptr<App> App::NewApp() { return WithCore(connectapp::Core::OpenDefault()); }

std::unique_ptr<App> App::WithCore(common::Result<std::shared_ptr<connectapp::Core>> opened) {
  // The constructor is private, which std::make_unique cannot reach, hence the plain new inside
  // this static member.
  std::unique_ptr<App> a(new App());
  if (opened) {
    a->core_ = std::move(*opened);
  } else {
    // The message may be empty; ready() therefore judges by core_ and not by this text.
    a->initErr = opened.error().Message();
  }
  return a;
}

// The store is atomic because bridge calls may load the pointer at the same moment; a call that
// loads it earlier sees null and answers that the window is not ready.
void App::startup(std::shared_ptr<WindowContext> context) { ctx.store(std::move(context)); }

void App::shutdown() {
  // After a confirmed quit beforeClose has already shut the core down, so this can be the second
  // Shutdown on the same core.
  if (core_) core_->Shutdown();
}

bool App::beforeClose() {
  // With no core or no active tunnel there is nothing to lose, and the window closes without a
  // question.
  if (!core_ || !core_->HasActiveTunnels()) return false;
  std::shared_ptr<WindowContext> c = ctx.load();
  // Active tunnels but no window to ask in: stay open rather than drop them unasked.
  if (!c) return true;
  auto answer = c->AskQuestion(CloseConfirmation());
  // Shells that can only show Yes and No answer "Yes" for the first button.
  if (answer && (*answer == "Disconnect and Quit" || *answer == "Yes")) {
    // Reached only on a clear yes. The tunnels go down before false lets the window close.
    core_->Shutdown();
    return false;
  }
  // A dialog that failed, "Cancel" or any other label keeps the window open and the tunnels
  // running.
  return true;
}

common::Status App::ready() const {
  if (core_) return common::Ok();
  // If the core was refused with an empty message, the general sentence is used, so the page still
  // gets a readable reason.
  return common::Error(initErr.empty() ? "Zevrin Connect could not open its configuration" : initErr);
}

common::Status App::copyClipboard(std::string_view text) {
  // The loaded copy shares ownership, so the context stays alive until the clipboard call returns.
  std::shared_ptr<WindowContext> c = ctx.load();
  if (!c) return common::Error("the window is not ready");
  return c->SetClipboardText(text);
}

// Has no guard, since this is how the page learns why the guarded calls fail. Empty when the core
// opened.
std::string App::StartupError() const { return initErr; }

common::Result<connectapp::CredentialStoreStatus> App::CredentialStoreStatus() const {
  // A missing core is reported as a status value with its reason, not as an error, so the page can
  // show it like any other store state.
  if (!core_) return connectapp::CredentialStoreStatus{false, connectapp::kNoCredentialStore};
  return core_->CredentialStoreStatus();
}

common::Result<std::vector<connectapp::ProfileView>> App::ListProfiles() {
  // The guard used throughout: methods returning a Result hand on the error taken out of the
  // status, while those returning a Status can return it as it is.
  if (auto s = ready(); !s) return std::move(s).error();
  return core_->ListProfiles();
}

common::Result<connectapp::ProfileView> App::SaveProfile(profiles::Profile profile, connectapp::SecretInput input) {
  if (auto s = ready(); !s) return std::move(s).error();
  return core_->SaveProfile(std::move(profile), input);
}

common::Status App::DeleteProfile(std::string id) {
  if (auto s = ready(); !s) return s;
  return core_->DeleteProfile(id);
}

common::Result<profiles::ConfigListing> App::ListSSHConfigHosts() {
  if (auto s = ready(); !s) return std::move(s).error();
  return core_->ListSSHConfigHosts();
}

common::Result<profiles::ImportOutcome> App::ImportSSHConfigHosts(std::vector<std::string> aliases, std::string type) {
  if (auto s = ready(); !s) return std::move(s).error();
  return core_->ImportSSHConfigHosts(aliases, type);
}

common::Result<connectapp::ConnectResult> App::Connect(std::string id, connectapp::SecretInput input) {
  if (auto s = ready(); !s) return std::move(s).error();
  return core_->Connect(id, input);
}

common::Result<tunnel::Status> App::Disconnect(std::string id) {
  if (auto s = ready(); !s) return std::move(s).error();
  return core_->Disconnect(id);
}

common::Status App::OpenBackup(std::string id) {
  if (auto s = ready(); !s) return s;
  return core_->OpenBackup(id);
}

common::Result<connectapp::ConnectionDetails> App::ConnectionDetails(std::string id) {
  if (auto s = ready(); !s) return std::move(s).error();
  return core_->ConnectionDetails(id);
}

common::Status App::ApproveHostKey(std::string id, std::string fingerprint) {
  if (auto s = ready(); !s) return s;
  return core_->ApproveHostKey(id, fingerprint);
}

common::Status App::ForgetHostKey(std::string id) {
  if (auto s = ready(); !s) return s;
  return core_->ForgetHostKey(id);
}

// The key tools act on the user's own .ssh folder, not on the core, but
// the guard keeps them as unavailable as everything else in a degraded run.
common::Result<sshkeys::Result> App::GenerateSSHKey(std::string name, std::string passphrase,
                                                    std::string confirmation) {
  if (auto s = ready(); !s) return std::move(s).error();
  // A folder that cannot be determined ends the call before Generate runs.
  auto folder = sshkeys::DefaultDirectory();
  if (!folder) return std::move(folder).error();
  return sshkeys::Generate(*folder, name, passphrase, confirmation);
}

// Picking a file needs only the window, so it works even when the core did
// not open.
common::Result<std::string> App::PickPrivateKey() {
  std::shared_ptr<WindowContext> c = ctx.load();
  if (!c) return common::Error("the window is not ready");
  auto picked = c->PickOpenFile(OpenFileDialog{
      .title = std::string(sshkeys::kPickPrivateKeyTitle),
      .folder = sshkeys::PickerStartFolder(),
  });
  // The page holds paths as UTF-8 text: a path of other bytes would reach it,
  // and the profile, as a different path.
  if (picked && !common::ValidUTF8(*picked)) {
    // A cancelled pick is the empty string, which is valid UTF-8 and so does not end up here.
    return common::Error("the chosen file's path is not valid UTF-8, so it cannot be used as the private key path");
  }
  // Hands on the path, the "" of a cancelled pick or the shell's own error unchanged.
  return picked;
}

common::Result<sshkeys::PublicKeyInfo> App::InspectPublicKey(std::string privateKeyPath) {
  if (auto s = ready(); !s) return std::move(s).error();
  return sshkeys::Inspect(privateKeyPath);
}

common::Result<std::string> App::PublicKeySetupCommand(std::string publicKey) {
  if (auto s = ready(); !s) return std::move(s).error();
  return sshkeys::SetupCommand(publicKey);
}

// Needs the window but not the core, so there is no ready() check. A key that cannot be put on one
// line is refused before the clipboard is touched.
common::Status App::CopyPublicKey(std::string publicKey) {
  auto line = sshkeys::OneLinePublicKey(publicKey);
  if (!line) return std::move(line).error();
  return copyClipboard(*line);
}

common::Status App::CopySetupCommand(std::string publicKey) {
  // The command is built again from the key with the same function PublicKeySetupCommand uses, so
  // the text copied does not depend on what the page displays.
  auto command = sshkeys::SetupCommand(publicKey);
  if (!command) return std::move(command).error();
  return copyClipboard(*command);
}

// The Files screen's methods: the guard, then the core.
common::Result<connectapp::FileConnectResult> App::FilesConnect(std::string id, connectapp::SecretInput input) {
  if (auto s = ready(); !s) return std::move(s).error();
  return core_->FilesConnect(id, input);
}

common::Status App::FilesDisconnect() {
  if (auto s = ready(); !s) return s;
  return core_->FilesDisconnect();
}

common::Result<files::SessionState> App::FilesState() {
  if (auto s = ready(); !s) return std::move(s).error();
  return core_->FilesState();
}

common::Result<files::Listing> App::ListLocalFiles(std::string path) {
  if (auto s = ready(); !s) return std::move(s).error();
  return core_->ListLocalFiles(path);
}

// Remote file calls carry no profile id; which remote side they act on is settled inside the core.
common::Result<files::Listing> App::ListRemoteFiles(std::string path) {
  if (auto s = ready(); !s) return std::move(s).error();
  return core_->ListRemoteFiles(path);
}

// Both parameters are plain strings, here and in the rename calls, so swapping them would still
// compile.
common::Status App::CreateLocalFolder(std::string parent, std::string name) {
  if (auto s = ready(); !s) return s;
  return core_->CreateLocalFolder(parent, name);
}

common::Status App::CreateRemoteFolder(std::string parent, std::string name) {
  if (auto s = ready(); !s) return s;
  return core_->CreateRemoteFolder(parent, name);
}

common::Status App::RenameLocalFile(std::string path, std::string newName) {
  if (auto s = ready(); !s) return s;
  return core_->RenameLocalFile(path, newName);
}

common::Status App::RenameRemoteFile(std::string path, std::string newName) {
  if (auto s = ready(); !s) return s;
  return core_->RenameRemoteFile(path, newName);
}

common::Status App::DeleteLocalFiles(std::vector<std::string> paths) {
  if (auto s = ready(); !s) return s;
  return core_->DeleteLocalFiles(paths);
}

common::Status App::DeleteRemoteFiles(std::vector<std::string> paths) {
  if (auto s = ready(); !s) return s;
  return core_->DeleteRemoteFiles(paths);
}

common::Result<std::string> App::UploadFiles(std::vector<std::string> paths, std::string remoteFolder) {
  if (auto s = ready(); !s) return std::move(s).error();
  return core_->UploadFiles(paths, remoteFolder);
}

// The mirror of UploadFiles: here the paths are remote and the folder is local.
common::Result<std::string> App::DownloadFiles(std::vector<std::string> paths, std::string localFolder) {
  if (auto s = ready(); !s) return std::move(s).error();
  return core_->DownloadFiles(paths, localFolder);
}

common::Result<std::vector<files::transfer::Transfer>> App::ListTransfers() {
  if (auto s = ready(); !s) return std::move(s).error();
  return core_->ListTransfers();
}

common::Status App::CancelTransfer(std::string id) {
  if (auto s = ready(); !s) return s;
  return core_->CancelTransfer(id);
}

common::Status App::CancelTransferBatch(std::string batchID) {
  if (auto s = ready(); !s) return s;
  return core_->CancelTransferBatch(batchID);
}

common::Status App::ResolveTransfer(std::string id, std::string decision) {
  if (auto s = ready(); !s) return s;
  return core_->ResolveTransfer(id, decision);
}

common::Status App::ClearTransfers() {
  if (auto s = ready(); !s) return s;
  // This call gives no status to pass on, so the guard is the only source of an error here.
  core_->ClearTransfers();
  return common::Ok();
}

}  // namespace app
