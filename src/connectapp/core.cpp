/*
 * Builds the core and takes it down again. New wires the stores, tunnel manager, file manager and
 * system events together; OpenDefault opens the files on disk, calls New, then adds the browser
 * launcher, agent dialer, log and background store check. Shutdown undoes this in a fixed order,
 * and the destructor runs it too.
 */
#include "connectapp/core.h"

#include "files/manager.h"

#include "common/fs_path.h"
#include "platform/agent.h"
#include "platform/browser.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace connectapp {
namespace {

// The store's own error goes to the log, if there is one; the caller gets the fixed
// kNoCredentialStore text.
CredentialStoreStatus checkStore(credentials::Store& store, Logger* log) {
  common::Status s = credentials::CheckReachable(store);
  if (s) return CredentialStoreStatus{true, ""};
  if (log) log->Printf("credential store not reachable: %s", s.error());
  return CredentialStoreStatus{false, kNoCredentialStore};
}

}  // namespace

std::shared_ptr<Core> Core::New(std::shared_ptr<profiles::Store> profileStore,
                                std::shared_ptr<credentials::Store> secretStore,
                                std::shared_ptr<sshclient::HostKeyStore> hostKeyStore) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<Core> c(new Core());
  // ctx is handed to tunnel starts and file connects, so the single cancel() in Shutdown reaches
  // them all.
  std::tie(c->ctx, c->cancel) = common::WithCancel(common::Token());
  if (!secretStore) {
    secretStore = std::make_shared<credentials::Unavailable>(common::Error("credential storage is unavailable"));
  }
  c->Profiles = std::move(profileStore);
  c->Secrets = std::move(secretStore);
  c->Hosts = std::move(hostKeyStore);
  c->Tunnels = std::make_shared<tunnel::Manager>();
  c->Files = files::Manager::NewManager();
  // The callbacks below are held by the core itself; capturing the shared_ptr would form a cycle
  // and the destructor would never run.
  Core* core = c.get();
  if (c->Profiles) {
    std::filesystem::path dir = common::PathFromUtf8(c->Profiles->Path()).parent_path();
    c->Places = std::make_unique<RemoteFolders>(common::Utf8FromPath(dir / std::string(kRemoteFoldersFile)),
                                                [core](const std::string& line) { core->logf("%s", line); });
  }
  // The handler runs on the watcher's thread until Shutdown drops the
  // subscription, which waits for a call in progress: the core outlives it.
  c->systemEvents = platform::WatchSystem([core](platform::SystemEvent event) {
    core->logf("system: %s", platform::SystemEventText(event));
    core->Tunnels->OnSystemEvent(event);
    core->Files->OnSystemEvent(event);
  });
  return c;
}

common::Result<std::shared_ptr<Core>> Core::OpenDefault() {
  auto dir = platform::ConfigDir();
  if (!dir) return std::move(dir).error();
  auto store = profiles::Store::Open(*dir + "/profiles.json");
  if (!store) return std::move(store).error();
  auto hosts = sshclient::NewHostKeyStore(*dir + "/known_hosts", {platform::UserKnownHosts()});
  if (!hosts) return std::move(hosts).error();
  std::shared_ptr<Core> c = New(std::shared_ptr<profiles::Store>(std::move(*store)), credentials::NewOSStore(),
                                std::move(*hosts));
  c->OpenURL = [](std::string_view address) { return platform::OpenBrowser(address); };
  c->AgentDial = []() -> common::Result<platform::UniqueFd> { return platform::DialSSHAgent(); };
  // Without a log the program still works; it just records nothing.
  if (auto log = platform::OpenLog(*dir + "/connect.log")) {
    c->Log = std::move(*log);
    // New made the file manager before there was a log, so it is handed over here.
    c->Files->SetLogger(c->Log);
  }
  c->Hosts->SetLog(c->Log);
  // The profile store was opened before the log, so a restore can only be reported now.
  if (!c->Profiles->RestoredFrom().empty()) {
    c->logf("profiles.json was missing; restored it from %s", c->Profiles->RestoredFrom());
  }
  // In the background, so that a keyring that does not answer never holds up
  // the window; the store's own time bound ends the check.
  c->storeCheck = std::async(std::launch::async, [secrets = c->Secrets, log = c->Log] {
                    return checkStore(*secrets, log.get());
                  }).share();
  return c;
}

Core::~Core() { Shutdown(); }

void Core::Shutdown() {
  common::Status s = once.Run([this]() -> common::Status {
    // Events stop first, so a wake-up cannot act on tunnels being stopped. Cancelling comes before
    // the two managers are shut down, so attempts still in progress are told to give up.
    systemEvents.reset();
    cancel();
    if (Files) Files->Shutdown();
    Tunnels->StopAll();
    // The last folder the user opened reaches the disk before the program
    // ends.
    if (Places) Places->Flush();
    logf("application shutdown");
    return common::Ok();
  });
  (void)s;
}

bool Core::HasActiveTunnels() const { return Tunnels && Tunnels->HasActive(); }

connectapp::CredentialStoreStatus Core::CredentialStoreStatus() const {
  if (!storeCheck.valid()) return checkStore(*Secrets, Log.get());
  // Each caller waits on its own copy, as shared_future requires for use from several threads. The
  // answer is fixed once the check ends; a store that recovers later is not noticed.
  std::shared_future<connectapp::CredentialStoreStatus> check = storeCheck;
  return check.get();
}

}  // namespace connectapp
