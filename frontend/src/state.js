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

export function createState() {
  return resetKeyState({
    profiles: [],
    selectedId: '',
    mode: 'view',
    draft: newDraft('backup'),
    banner: '',
    bannerKind: '',
    busy: false,
    dialog: null,
    pendingSecret: emptySecret(),
    startupError: '',
    section: 'connect',
  });
}

export const state = createState();
