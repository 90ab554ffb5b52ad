// The markup of the Files screen: its frame, the rows of a pane, the parts
// of one transfer in the queue and the Files dialogs. Every text that came
// from the program or the user goes through esc; there are no style
// attributes, which the page's content policy would refuse.
import { esc, modalHtml, secretPromptHtml, hostPromptHtml, changedKeyPromptHtml } from './util.js';
import {
  sizeText,
  timeText,
  shortTimeText,
  serverOptionText,
  transferStatusLabel,
  transferPercent,
  progressText,
  transferDetail,
  isWaiting,
} from './files_rules.js';

const SIDES = [
  ['local', 'Local computer'],
  ['remote', 'Remote server'],
];

// The column headers over a pane's list. Each is a button that sorts by
// its column; the sorted one carries aria-sort and a mark, which files.js
// sets on the elements it finds here.
const COLUMNS = [
  ['name', 'Name', 'file-name'],
  ['size', 'Size', 'file-size'],
  ['modified', 'Modified', 'file-time'],
];

function headHtml(side) {
  const cells = COLUMNS.map(
    ([key, label, cls]) => `<span role="columnheader" class="${cls}" data-sort="${key}">
          <button type="button" class="sort" id="sort-${side}-${key}" title="Sort by ${label.toLowerCase()}">${label}<span class="sort-mark" aria-hidden="true"></span></button>
        </span>`,
  );
  return `<div class="file-head" id="head-${side}" role="row">
        <span class="icon-cell" aria-hidden="true"></span>
        ${cells.join('')}
      </div>`;
}

function paneHtml(side, title) {
  return `
    <section class="card pane" id="pane-${side}" data-side="${side}">
      <h3>${title}</h3>
      <div class="path-bar">
        <button type="button" id="back-${side}" class="ghost nav" title="Back (Alt+Left)" aria-label="Back" disabled>←</button>
        <button type="button" id="forward-${side}" class="ghost nav" title="Forward (Alt+Right)" aria-label="Forward" disabled>→</button>
        <button type="button" id="up-${side}" class="ghost" title="Parent folder" disabled>Up</button>
        <input type="text" id="path-${side}" spellcheck="false" autocomplete="off" aria-label="${title} folder" />
        <button type="button" id="refresh-${side}" class="ghost">Refresh</button>
      </div>
      ${headHtml(side)}
      <div class="file-list" id="list-${side}" tabindex="0" role="listbox" aria-multiselectable="true" aria-label="${title}"></div>
    </section>`;
}

export function filesFrameHtml() {
  return `
    <div class="files-app">
      <div class="files-bar">
        <label class="files-server"><span>Server</span>
          <select id="files-server"><option value="">Select a server</option></select>
        </label>
        <button type="button" id="files-open" class="primary">Open</button>
        <button type="button" id="files-close" class="ghost">Close</button>
        <span id="files-connection" class="muted" role="status">Not connected</span>
      </div>
      <div id="files-banner"></div>
      <div class="panes">${SIDES.map(([side, title]) => paneHtml(side, title)).join('')}</div>
      <div class="actions files-actions">
        <button type="button" id="files-upload" class="primary">Upload</button>
        <button type="button" id="files-download" class="primary">Download</button>
        <button type="button" id="files-mkdir" class="ghost">New Folder</button>
        <button type="button" id="files-rename" class="ghost">Rename</button>
        <button type="button" id="files-delete" class="danger">Delete</button>
      </div>
      <section class="card transfers">
        <div class="transfers-head">
          <h3>Transfers</h3>
          <button type="button" id="files-cancel-all" class="ghost">Cancel all</button>
          <button type="button" id="files-clear" class="ghost">Clear</button>
        </div>
        <div id="files-queue" class="queue"></div>
      </section>
      <div id="files-overlay"></div>
    </div>`;
}

export function serverOptionsHtml(profiles) {
  const options = (profiles ?? []).map((view) => {
    const id = view?.profile?.id ?? '';
    return `<option value="${esc(id)}">${esc(serverOptionText(view))}</option>`;
  });
  return ['<option value="">Select a server</option>', ...options].join('');
}

function iconClass(entry) {
  if (entry.isLink) return 'link';
  return entry.isDir ? 'folder' : 'file';
}

export function rowHtml(entry, selected) {
  const cls = selected ? 'file-row selected' : 'file-row';
  const link = entry.isLink ? ' <em>link</em>' : '';
  const size = entry.isDir ? '' : sizeText(entry.size);
  const time = shortTimeText(entry.modTime);
  const fullTime = timeText(entry.modTime);
  // A narrow pane hides the time column and cuts long names; the tooltip
  // still gives both, the time in its full form.
  const tip = fullTime ? `${entry.name} · ${fullTime}` : entry.name;
  return `<button type="button" class="${cls}" data-path="${esc(entry.path)}" title="${esc(tip)}" draggable="true" tabindex="-1" role="option" aria-selected="${selected}">
      <span class="icon ${iconClass(entry)}" aria-hidden="true"></span>
      <span class="file-name">${esc(entry.name)}${link}</span>
      <span class="file-size">${esc(size)}</span>
      <span class="file-time">${esc(time)}</span>
    </button>`;
}

export function paneRowsHtml(side, pane, connected) {
  const entries = pane.entries ?? [];
  if (!entries.length) {
    const text = side === 'remote' && !connected ? 'Open a server to browse files.' : 'This folder is empty.';
    return `<p class="muted pane-empty">${text}</p>`;
  }
  const selected = new Set(pane.selected);
  return entries.map((e) => rowHtml(e, selected.has(e.path))).join('');
}

// One transfer of the queue as named parts, so that a poll replaces only
// the parts whose text changed and a Cancel button under the pointer
// survives the redraw of its progress line.
export function transferParts(transfer, speed = '') {
  const status = String(transfer?.status ?? '');
  const percent = transferPercent(transfer);
  return {
    head: `<strong class="transfer-name">${esc(transfer?.name)}</strong>
      <span class="muted">${transfer?.direction === 'upload' ? 'Upload' : 'Download'}</span>
      <span class="pill ${esc(status)}">${esc(transferStatusLabel(status))}</span>`,
    progress: esc(progressText(transfer)),
    speed: esc(speed),
    action: isWaiting(transfer)
      ? `<button type="button" class="ghost small" data-cancel="${esc(transfer.id)}">Cancel</button>`
      : '',
    bar: `<progress max="100" value="${percent}" aria-label="${esc(transfer?.name)}">${percent}%</progress>`,
    detail: esc(transferDetail(transfer)),
  };
}

export const TRANSFER_PARTS = ['head', 'progress', 'speed', 'action', 'bar', 'detail'];

export function transferItemHtml() {
  return `<div class="transfer-line">
      <span data-part="head" class="transfer-head"></span>
      <span data-part="progress" class="transfer-progress"></span>
      <span data-part="speed" class="transfer-speed muted"></span>
      <span data-part="action" class="transfer-action"></span>
    </div>
    <div data-part="bar" class="transfer-bar"></div>
    <div data-part="detail" class="transfer-detail muted"></div>`;
}

// ---- dialogs ---------------------------------------------------------------

const cancel = (label = 'Cancel') => `<button type="button" id="files-name-cancel" class="ghost" data-safe>${esc(label)}</button>`;

// A failed submit leaves its dialog open; the error is repeated inside it,
// where the user is looking, as well as in the screen's banner.
const dialogError = (dialog) => (dialog.error ? `<div class="banner error" role="alert">${esc(dialog.error)}</div>` : '');

export function filesDialogHtml(dialog) {
  if (!dialog) return '';
  const r = dialog.result ?? {};
  switch (dialog.kind) {
    case 'name':
      return modalHtml(
        `<form id="files-name-form" novalidate>
          <h2>${esc(dialog.title)}</h2>
          <label class="field">
            <span>${esc(dialog.label)}</span>
            <input type="text" id="files-name" value="${esc(dialog.value)}" spellcheck="false" autocomplete="off" />
          </label>
          ${dialogError(dialog)}
          <div class="actions end">
            ${cancel()}
            <button type="submit" id="files-name-ok" class="primary">Save</button>
          </div>
        </form>`,
        { label: dialog.title },
      );
    case 'delete':
      return modalHtml(
        `<h2>Delete</h2>
        <p>${esc(`Delete ${dialog.label}? Only files and empty folders can be deleted.`)}</p>
        ${dialogError(dialog)}
        <div class="actions end">
          ${cancel()}
          <button type="button" id="files-delete-ok" class="danger">Delete</button>
        </div>`,
        { label: 'Delete' },
      );
    case 'secret':
      return secretPromptHtml(r, {
        form: 'files-secret-form',
        field: 'files-secret',
        save: 'files-secret-save',
        ok: 'files-secret-ok',
        okLabel: 'Open',
        cancel: cancel(),
      });
    case 'host':
      return hostPromptHtml(
        r,
        dialogError(dialog),
        `${cancel()}
        <button type="button" id="files-host-ok" class="primary">Trust and Open</button>`,
      );
    case 'changed':
      return changedKeyPromptHtml(
        r,
        dialogError(dialog),
        `${cancel('Close')}
        <button type="button" id="files-forget" class="danger">Forget Saved Key</button>`,
      );
    case 'conflict': {
      const t = dialog.transfer ?? {};
      return modalHtml(
        `<h2>File already exists</h2>
        <p>${esc(`${t.conflictName || t.conflictPath || ''} already exists. The file was not overwritten.`)}</p>
        <div class="actions end">
          <button type="button" id="files-skip" class="ghost">Skip</button>
          <button type="button" id="files-replace" class="primary">Replace</button>
          <button type="button" id="files-replace-all" class="primary">Replace All</button>
          <button type="button" id="files-conflict-cancel" class="ghost">Cancel</button>
        </div>`,
        { label: 'File already exists' },
      );
    }
    default:
      return '';
  }
}
