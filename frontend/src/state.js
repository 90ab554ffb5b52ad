// The connections side's one module-wide state record. Property names are
// the ones the screens and tests rely on.
import { emptySecret, newDraft } from './util.js';

export const DEFAULT_KEY_NAME = 'zevrin_connect_ed25519';

export function resetKeyState(s) {
  s.authChoice = 'existing';
  s.keyName = DEFAULT_KEY_NAME;
  s.keyError = '';
  s.keySuggestion = '';
  s.keyBusy = false;
  s.showKeySecret = false;
  s.pendingKeySecret = null;
  s.keyInfo = null;
  s.keyNotice = '';
  s.keyDialog = null;
  return s;
}

// Leaving the editor, by any way out, forgets what only the editor held:
// the secrets typed into it, a passphrase remembered from a generation and
// the key dialog.
export function leaveEditor(s) {
  s.mode = 'view';
  s.editorSecret = null;
  s.pendingKeySecret = null;
  s.keyDialog = null;
  return s;
}

export function createState() {
  return resetKeyState({
    profiles: [],
    selectedId: '',
    mode: 'view',
    draft: newDraft('backup'),
    banner: '',
    bannerKind: '',
    busy: false,
    // The profile whose connect call runs, and whether the editor's save
    // call runs: the pressed button says so while its call runs.
    connectingId: '',
    saving: false,
    // The editor's secret fields and boxes as last read from the form, so a
    // redraw of the editor keeps them; null until the editor is redrawn.
    editorSecret: null,
    dialog: null,
    pendingSecret: emptySecret(),
    startupError: '',
    section: 'connect',
  });
}

export const state = createState();
