// Files dropped on the page from outside it. The native window turns a
// drop from the desktop into the event DESKTOP_DROP with the drop point and
// the local paths; a browser only ever hands the page the files' bytes,
// never their paths, so in browser mode a drop can only be explained. Pure,
// so the unit tests hold it to its rules.

export const DESKTOP_DROP = 'zevrin-desktop-drop';

export const BROWSER_DROP_TEXT =
  'Drag files from the Local computer pane, or use the native window to drop files from the desktop.';

// True for a drag that carries files from outside the page. The panes' own
// drag carries text only, so it never counts.
export function carriesFiles(dataTransfer) {
  const types = dataTransfer?.types;
  if (!types) return false;
  return Array.from(types).includes('Files');
}

// The pane under the drop point: the element there or one of its
// ancestors names its side. '' outside both panes.
export function dropSide(element) {
  const pane = element?.closest?.('[data-side]');
  const side = pane?.dataset?.side ?? pane?.getAttribute?.('data-side') ?? '';
  return side === 'local' || side === 'remote' ? side : '';
}

// The paths of a drop event's detail that can be used: texts that are not
// empty, in the order given.
export function dropPaths(detail) {
  const paths = Array.isArray(detail?.paths) ? detail.paths : [];
  return paths.filter((p) => typeof p === 'string' && p !== '');
}

// A local path's last name and its folder, in the POSIX form or the
// Windows one (a drive, a backslash or a share), as the local side lists
// either.
function split(path) {
  const text = String(path);
  const root = /^(?:[A-Za-z]:[\\/]?|\\\\[^\\/]+[\\/][^\\/]+[\\/]?|[\\/])/.exec(text)?.[0] ?? '';
  const rest = text.slice(root.length).replace(/[\\/]+$/, '');
  const at = Math.max(rest.lastIndexOf('/'), rest.lastIndexOf('\\'));
  return { folder: at < 0 ? root : root + rest.slice(0, at), name: at < 0 ? rest : rest.slice(at + 1) };
}

export const baseName = (path) => split(path).name;
export const parentFolder = (path) => split(path).folder;

// What a drop on the local pane does: list the parent folder of the first
// path and select the dropped entries listed in it; a single folder is
// opened instead, once the listing shows that it is one.
export function localDropPlan(paths) {
  if (!paths.length) return null;
  const folder = parentFolder(paths[0]);
  const names = paths.filter((p) => parentFolder(p) === folder).map(baseName);
  return { folder, names, single: paths.length === 1 ? paths[0] : '' };
}
