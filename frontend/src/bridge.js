// The one way the page reaches the program: the bound object App at the
// bridge's fixed path, looked up afresh for every call so that a shell that
// installs it late is still found. Calls are never queued or retried.

import { copyText } from './clipboard.js';

export const NOT_READY = 'The application backend is not ready.';

// In browser mode the page is served over loopback HTTP; the desktop
// window serves it from its own scheme.
export function browserMode(root = globalThis) {
  const protocol = root?.location?.protocol;
  return protocol === 'http:' || protocol === 'https:';
}

// In browser mode the program has no clipboard to reach, so the page copies
// with its own; the desktop window copies through the shell.
export const pageCopies = (root = globalThis) => browserMode(root);

export function backend(root = globalThis) {
  const app = root?.zevrin?.connect?.App;
  if (!app) throw new Error(NOT_READY);
  return app;
}

async function call(method, ...args) {
  const fn = backend()[method];
  if (typeof fn !== 'function') throw new Error(NOT_READY);
  return fn(...args);
}

const listOf = (value) => (Array.isArray(value) ? value : []);

export const api = {
  startupError: () => call('StartupError'),
  credentialStore: () => call('CredentialStoreStatus'),
  list: async () => listOf(await call('ListProfiles')),
  save: (profile, secret) => call('SaveProfile', profile, secret),
  remove: (id) => call('DeleteProfile', id),
  sshConfigHosts: () => call('ListSSHConfigHosts'),
  importSSHConfigHosts: (aliases, type) => call('ImportSSHConfigHosts', aliases, type),
  connect: (id, secret) => call('Connect', id, secret),
  disconnect: (id) => call('Disconnect', id),
  openBackup: (id) => call('OpenBackup', id),
  details: (id) => call('ConnectionDetails', id),
  approve: (id, fingerprint) => call('ApproveHostKey', id, fingerprint),
  forget: (id) => call('ForgetHostKey', id),
  pickKey: () => call('PickPrivateKey'),
  generateKey: (name, passphrase, confirmation) => call('GenerateSSHKey', name, passphrase, confirmation),
  inspectPublicKey: (path) => call('InspectPublicKey', path),
  setupCommand: (publicKey) => call('PublicKeySetupCommand', publicKey),
  // The key line the page holds came from the program's own inspection or
  // generation; the setup command is always built by the program.
  copyPublicKey: async (publicKey) => {
    if (!pageCopies()) return call('CopyPublicKey', publicKey);
    await copyText(String(publicKey ?? '').trim());
  },
  copySetupCommand: async (publicKey) => {
    if (!pageCopies()) return call('CopySetupCommand', publicKey);
    await copyText(String((await call('PublicKeySetupCommand', publicKey)) ?? ''));
  },
  filesConnect: (id, secret) => call('FilesConnect', id, secret),
  filesDisconnect: () => call('FilesDisconnect'),
  filesState: () => call('FilesState'),
  listLocal: (path) => call('ListLocalFiles', path),
  listRemote: (path) => call('ListRemoteFiles', path),
  createLocalFolder: (folder, name) => call('CreateLocalFolder', folder, name),
  createRemoteFolder: (folder, name) => call('CreateRemoteFolder', folder, name),
  renameLocal: (path, name) => call('RenameLocalFile', path, name),
  renameRemote: (path, name) => call('RenameRemoteFile', path, name),
  deleteLocal: (paths) => call('DeleteLocalFiles', paths),
  deleteRemote: (paths) => call('DeleteRemoteFiles', paths),
  upload: (paths, remoteFolder) => call('UploadFiles', paths, remoteFolder),
  download: (paths, localFolder) => call('DownloadFiles', paths, localFolder),
  transfers: async () => listOf(await call('ListTransfers')),
  cancelTransfer: (id) => call('CancelTransfer', id),
  cancelBatch: (id) => call('CancelTransferBatch', id),
  resolveTransfer: (id, decision) => call('ResolveTransfer', id, decision),
  clearTransfers: () => call('ClearTransfers'),
};
