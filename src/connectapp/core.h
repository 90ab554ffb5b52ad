// The application core: the one service object of the program. It owns the
// profile store, the secret store, the host-key store, the tunnel manager,
// the file manager and the remembered remote folders for the life of the
// process, and every operation the window offers ends in one of its
// methods. It has no lock of its own: each member guards its own state, so
// bridge calls may run on any number of threads at once.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/cancel.h"
#include "common/logger.h"
#include "common/once.h"
#include "common/result.h"
#include "connectapp/records.h"
#include "connectapp/remote_folders.h"
#include "files/records.h"
#include "files/transfer/records.h"
#include "credentials/store.h"
#include "platform/system_events.h"
#include "profiles/ssh_config_import.h"
#include "profiles/store.h"
#include "sshclient/config.h"
#include "sshclient/host_key_store.h"
#include "tunnel/manager.h"

namespace files {
class Manager;
}

namespace connectapp {

using Logger = common::Logger;

// Opens an address in the default browser.
using URLOpener = std::function<common::Status(std::string_view address)>;

class Core {
 public:
  // A core over the given stores; an absent secret store is replaced by one
  // that always answers "credential storage is unavailable". OpenURL,
  // AgentDial and Log start absent.
  static std::shared_ptr<Core> New(std::shared_ptr<profiles::Store> profileStore,
                                   std::shared_ptr<credentials::Store> secretStore,
                                   std::shared_ptr<sshclient::HostKeyStore> hostKeyStore);

  // The core the program runs on, over the files of the configuration folder.
  // Only the log may fail to open; the core then runs without one.
  static common::Result<std::shared_ptr<Core>> OpenDefault();

  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Cancels every connect attempt, shuts the file manager down and stops
  // every tunnel, once; concurrent
  // callers wait for the first, later ones return at once.
  void Shutdown();
  bool HasActiveTunnels() const;
  // Whether the secret store answers: the result of the check OpenDefault
  // starts in the background, waited for while it still runs (no longer than
  // one store call); a core made with New checks on each call instead.
  connectapp::CredentialStoreStatus CredentialStoreStatus() const;

  // Profile operations.
  std::vector<ProfileView> ListProfiles();
  common::Result<ProfileView> SaveProfile(profiles::Profile profile, const SecretInput& input);
  common::Status DeleteProfile(const std::string& id);
  // The hosts of the user's OpenSSH configuration (~/.ssh/config, or the
  // file $ZEVRIN_SSH_CONFIG names), resolved by the ssh program where it is
  // installed; a file that cannot be listed is said in the listing's Error.
  profiles::ConfigListing ListSSHConfigHosts();
  // Adds profiles of type for the chosen aliases (see ImportConfigHosts).
  common::Result<profiles::ImportOutcome> ImportSSHConfigHosts(const std::vector<std::string>& aliases,
                                                               const std::string& type);

  // Tunnel operations. Connect fails only for an unknown profile; every other
  // outcome is in its result.
  common::Result<ConnectResult> Connect(const std::string& id, const SecretInput& input);
  common::Result<tunnel::Status> Disconnect(const std::string& id);
  common::Status ApproveHostKey(const std::string& id, const std::string& fingerprint);
  common::Status ForgetHostKey(const std::string& id);
  common::Status OpenBackup(const std::string& id);
  common::Result<connectapp::ConnectionDetails> ConnectionDetails(const std::string& id);

  // File-manager operations: FilesConnect opens the file manager's own SSH
  // connection with the profile's settings and answers the folder to show
  // first (the one remembered for the profile while it is still a folder on
  // the server, else the home folder); ListRemoteFiles remembers the folder
  // it listed; the rest hand their arguments to the files Manager unchanged
  // and return its answer.
  common::Result<FileConnectResult> FilesConnect(const std::string& id, const SecretInput& input);
  common::Status FilesDisconnect();
  files::SessionState FilesState();
  common::Result<files::Listing> ListLocalFiles(const std::string& path);
  common::Result<files::Listing> ListRemoteFiles(const std::string& path);
  common::Status CreateLocalFolder(const std::string& parent, const std::string& name);
  common::Status CreateRemoteFolder(const std::string& parent, const std::string& name);
  common::Status RenameLocalFile(const std::string& path, const std::string& newName);
  common::Status RenameRemoteFile(const std::string& path, const std::string& newName);
  common::Status DeleteLocalFiles(const std::vector<std::string>& paths);
  common::Status DeleteRemoteFiles(const std::vector<std::string>& paths);
  // Transfers: Upload and Download answer the batch id; ListTransfers is
  // empty, ClearTransfers does nothing when there is no file manager.
  common::Result<std::string> UploadFiles(const std::vector<std::string>& paths, const std::string& remoteFolder);
  common::Result<std::string> DownloadFiles(const std::vector<std::string>& paths, const std::string& localFolder);
  std::vector<files::transfer::Transfer> ListTransfers();
  common::Status CancelTransfer(const std::string& id);
  common::Status CancelTransferBatch(const std::string& batchID);
  common::Status ResolveTransfer(const std::string& id, const std::string& decision);
  void ClearTransfers();

  // The steps the connect flows share; public so that tests can drive them
  // with constructed errors.
  struct ResolvedSecrets {
    std::string password;
    std::string passphrase;
  };
  common::Status storeSecrets(const std::string& id, const SecretInput& input);
  ProfileView view(const profiles::Profile& profile);
  tunnel::Status endpoint(const profiles::Profile& profile) const;
  // The secrets to dial with, or the result that asks the user for one.
  std::variant<ResolvedSecrets, ConnectResult> resolve(const SecretInput& input, const profiles::Profile& profile);
  // A failed connection turned into a result the UI can act on; logs it.
  // The secrets are taken out of every text.
  ConnectResult failed(const common::Error& err, const tunnel::Status& status, const profiles::Profile& profile,
                       const std::vector<std::string>& secrets);
  ConnectResult failed(const common::Error& err, const tunnel::Status& status, const profiles::Profile& profile,
                       const std::string& password, const std::string& passphrase) {
    return failed(err, status, profile, std::vector<std::string>{password, passphrase});
  }
  // What one connect request dials: the profile's settings with its jump
  // hosts' inside (sshclient::Config::Jump), and every secret they carry.
  struct DialPlan {
    sshclient::Config SSH;
    std::vector<profiles::Profile> Hops;  // the jump hosts, in dialling order
    std::vector<std::string> Secrets;
  };
  // Saves the typed secrets, then builds the plan, or the result that asks
  // the user for what one hop needs (PromptProfileID names the hop).
  std::variant<DialPlan, ConnectResult> plan(const profiles::Profile& profile, const SecretInput& input);
  // failed() for a dial of plan: a jump host's failure is reported as that
  // host's, with PromptProfileID set to it.
  ConnectResult failed(const common::Error& err, const tunnel::Status& status, const profiles::Profile& profile,
                       const DialPlan& plan);
  common::Status openBackup(long long port);
  // The SSH settings of a profile, the same for a tunnel and the file
  // manager: address, user, method and key from the profile, the resolved
  // secrets, its time limit, the host-key check and the agent.
  sshclient::Config sshConfig(const profiles::Profile& profile, const ResolvedSecrets& secrets,
                              sshclient::HostKeyStore::DialHostKeys hostKeys) const;
  template <class... Args>
  void logf(std::string_view fmt, const Args&... args) {
    if (Log) Log->Printf(fmt, args...);
  }

  std::shared_ptr<profiles::Store> Profiles;
  std::shared_ptr<credentials::Store> Secrets;
  std::shared_ptr<sshclient::HostKeyStore> Hosts;
  std::shared_ptr<tunnel::Manager> Tunnels;
  // The file manager; New always makes one.
  std::shared_ptr<files::Manager> Files;
  URLOpener OpenURL;
  sshclient::AgentDialer AgentDial;
  std::shared_ptr<Logger> Log;
  // The last remote folder per profile, in kRemoteFoldersFile beside the
  // profile file; New makes it when there is a profile store. Its log
  // lines go to Log through this core; declared after Log, it goes
  // first.
  std::unique_ptr<RemoteFolders> Places;

 private:
  Core() = default;

  common::Token ctx;
  common::Canceller cancel;
  common::OnceCloser once;
  // The profile of the file session the user opened, kept when it is lost
  // and cleared by FilesDisconnect; filesMu also lets one reopen run at a
  // time (it is taken before the file manager's own locks).
  std::mutex filesMu;
  std::string filesProfile;  // filesMu
  // Reopens a lost file session when nothing is needed from the user;
  // kLost when something is (files_facade.cpp).
  common::Status reopenFiles();
  // The folder a session of the profile opens in, given its home folder.
  std::string startFolder(const std::string& id, std::string home);
  // Sleep, wake-up and network events for the tunnels and the file session;
  // dropped first by Shutdown.
  std::unique_ptr<platform::Subscription> systemEvents;
  // The check of the secret store started by OpenDefault: set before the
  // core is handed out, only read afterwards. Its thread is joined when the
  // last copy goes, with the core.
  std::shared_future<connectapp::CredentialStoreStatus> storeCheck;
};

}  // namespace connectapp
