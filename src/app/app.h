// App is the object the UI talks to: each of its upper-case methods is one
// bridge call of the page. It owns the application core (or, when the core
// could not be opened, the reason) and applies the readiness guard before
// handing a call to the core. Both window shells drive it through the same
// method table (bridge.h) and call its three lower-case hooks.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "connectapp/core.h"
#include "connectapp/records.h"
#include "files/records.h"
#include "files/transfer/records.h"
#include "profiles/profile.h"
#include "sshkeys/generate.h"
#include "sshkeys/public_key_info.h"
#include "tunnel/config.h"

namespace app {

// A question dialog with named buttons, shown by the window shell.
struct QuestionDialog {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
  std::string defaultButton;
  std::string cancelButton;
};

// An open-file dialog: its title and the folder it starts in ("" leaves the
// shell's choice). No file-type filters.
struct OpenFileDialog {
  std::string title;
  std::string folder;
};

// What a window shell lends App once its window exists: the dialogs and the
// clipboard. Implementations may be called from any thread.
class WindowContext {
 public:
  virtual ~WindowContext() = default;
  // The label of the button the user chose.
  virtual common::Result<std::string> AskQuestion(const QuestionDialog& dialog) = 0;
  virtual common::Status SetClipboardText(std::string_view text) = 0;
  // The chosen file's path, or "" when the user cancelled.
  virtual common::Result<std::string> PickOpenFile(const OpenFileDialog& dialog) = 0;
};

// The dialog beforeClose shows while tunnels are active.
QuestionDialog CloseConfirmation();

class App {
 public:
  // Opens the core the program runs on; a failure is kept as the start-up
  // error instead of ending the program.
  static std::unique_ptr<App> NewApp();
  // The same around a core opened (or refused) by the caller.
  static std::unique_ptr<App> WithCore(common::Result<std::shared_ptr<connectapp::Core>> opened);

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Hooks of the window shell: the window exists; the program ends; the user
  // asks to close the window (true keeps it open).
  void startup(std::shared_ptr<WindowContext> ctx);
  void shutdown();
  bool beforeClose();

  common::Status ready() const;
  common::Status copyClipboard(std::string_view text);

  // The core, absent when it could not be opened.
  const std::shared_ptr<connectapp::Core>& core() const { return core_; }

  // Bound methods.
  std::string StartupError() const;
  // Whether typed secrets can be saved: the core's check of the credential
  // store, with no guard (without a core nothing can be saved). Never fails.
  common::Result<connectapp::CredentialStoreStatus> CredentialStoreStatus() const;
  common::Result<std::vector<connectapp::ProfileView>> ListProfiles();
  common::Result<connectapp::ProfileView> SaveProfile(profiles::Profile profile, connectapp::SecretInput input);
  common::Status DeleteProfile(std::string id);
  common::Result<profiles::ConfigListing> ListSSHConfigHosts();
  common::Result<profiles::ImportOutcome> ImportSSHConfigHosts(std::vector<std::string> aliases, std::string type);
  common::Result<connectapp::ConnectResult> Connect(std::string id, connectapp::SecretInput input);
  common::Result<tunnel::Status> Disconnect(std::string id);
  common::Status OpenBackup(std::string id);
  common::Result<connectapp::ConnectionDetails> ConnectionDetails(std::string id);
  common::Status ApproveHostKey(std::string id, std::string fingerprint);
  common::Status ForgetHostKey(std::string id);
  common::Result<sshkeys::Result> GenerateSSHKey(std::string name, std::string passphrase, std::string confirmation);
  common::Result<std::string> PickPrivateKey();
  common::Result<sshkeys::PublicKeyInfo> InspectPublicKey(std::string privateKeyPath);
  common::Result<std::string> PublicKeySetupCommand(std::string publicKey);
  common::Status CopyPublicKey(std::string publicKey);
  common::Status CopySetupCommand(std::string publicKey);
  common::Result<connectapp::FileConnectResult> FilesConnect(std::string id, connectapp::SecretInput input);
  common::Status FilesDisconnect();
  common::Result<files::SessionState> FilesState();
  common::Result<files::Listing> ListLocalFiles(std::string path);
  common::Result<files::Listing> ListRemoteFiles(std::string path);
  common::Status CreateLocalFolder(std::string parent, std::string name);
  common::Status CreateRemoteFolder(std::string parent, std::string name);
  common::Status RenameLocalFile(std::string path, std::string newName);
  common::Status RenameRemoteFile(std::string path, std::string newName);
  common::Status DeleteLocalFiles(std::vector<std::string> paths);
  common::Status DeleteRemoteFiles(std::vector<std::string> paths);
  common::Result<std::string> UploadFiles(std::vector<std::string> paths, std::string remoteFolder);
  common::Result<std::string> DownloadFiles(std::vector<std::string> paths, std::string localFolder);
  // Always a list, [] on the page when there is nothing to show.
  common::Result<std::vector<files::transfer::Transfer>> ListTransfers();
  common::Status CancelTransfer(std::string id);
  common::Status CancelTransferBatch(std::string batchID);
  common::Status ResolveTransfer(std::string id, std::string decision);
  common::Status ClearTransfers();

 private:
  App() = default;

  // Set once by startup and read by calls that may already be running.
  std::atomic<std::shared_ptr<WindowContext>> ctx;
  // Written before any shell exists, only read afterwards.
  std::shared_ptr<connectapp::Core> core_;
  std::string initErr;
};

}  // namespace app
