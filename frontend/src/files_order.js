// The order of a pane's rows: by name, size or modification time, either
// way, with folders always ahead of everything else. No sort at all keeps
// the listing's own order (folders first, then names, as the program sends
// them). Pure, so the unit tests hold it to its rules.

export const SORT_KEYS = ['name', 'size', 'modified'];

// The sort after a click on a column's header: a new column sorts up, the
// same column again turns the direction round.
export function nextSort(sort, key) {
  if (sort?.key === key) return { key, descending: !sort.descending };
  return { key, descending: false };
}

// The value of aria-sort for a column, or '' for a column not sorted by
// (the attribute then goes, as only one header should carry it).
export function ariaSort(sort, key) {
  if (sort?.key !== key) return '';
  return sort.descending ? 'descending' : 'ascending';
}

// Names compare as people read them: letter case and accents aside, and
// "file10" after "file9". The collator is made once; making one per
// comparison costs more than the sort.
let collator = null;
function compareNames(a, b) {
  collator ??= new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });
  const byText = collator.compare(String(a ?? ''), String(b ?? ''));
  if (byText) return byText;
  // Names equal to the collator still get a fixed order.
  return a < b ? -1 : a > b ? 1 : 0;
}

const number = (value) => (Number.isFinite(value) ? value : 0);

const COMPARE = {
  name: (a, b) => compareNames(a.name, b.name),
  size: (a, b) => number(a.size) - number(b.size) || compareNames(a.name, b.name),
  modified: (a, b) => number(a.modTime) - number(b.modTime) || compareNames(a.name, b.name),
};

// The entries in the order the pane shows them. The listing is left as it
// is; a sort returns a new list.
export function sortEntries(entries, sort) {
  const list = Array.isArray(entries) ? entries : [];
  const compare = COMPARE[sort?.key];
  if (!compare) return list;
  const sign = sort.descending ? -1 : 1;
  return [...list].sort((a, b) => {
    const folders = Number(Boolean(b.isDir)) - Number(Boolean(a.isDir));
    return folders || sign * compare(a, b);
  });
}
