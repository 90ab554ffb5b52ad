// The Files section. The file manager screen is not part of this build yet;
// the section says so plainly instead of offering controls that do nothing.
import { esc } from './util.js';

let host = null;
let serverId = '';

export function mountFiles(element, profiles, selectedId) {
  host = element;
  serverId = selectedId;
  const chosen = profiles.find((v) => v?.profile?.id === serverId);
  host.innerHTML = `
    <section class="card files-placeholder">
      <h2>Files</h2>
      <p>The file manager is not available yet in this version of Zevrin Connect.</p>
      <p class="muted">${chosen ? `Selected server: <strong>${esc(chosen.profile.name)}</strong>` : 'Choose a saved connection in the list to use it here later.'}</p>
    </section>`;
}

export function stopFiles() {
  host = null;
}

export function selectFilesServer(id) {
  serverId = id;
}

// True when a Files dialog was open and is now closed.
export function closeFilesDialog() {
  return false;
}
