// Browser mode: when the page is served over loopback HTTP there is no
// window shell to install the bound object, so it is installed here over
// fetch. The native window installs its own object before any script of
// the page runs, and then this module leaves it alone.

// The session token travels in the address's fragment, which the browser
// never sends to the server in a request line or a Referer.
export function tokenFromHash(hash) {
  const raw = String(hash || '').replace(/^#/, '');
  if (!raw) return '';
  try {
    return decodeURIComponent(raw);
  } catch {
    return '';
  }
}

// Turns one HTTP answer of the program into the promise contract of the
// bridge: the result, or a rejection with the error's text as a plain string.
export async function bridgeAnswer(response) {
  let body;
  try {
    body = await response.json();
  } catch {
    throw `The program answered with HTTP status ${response.status}.`;
  }
  if (body && typeof body === 'object' && typeof body.error === 'string') throw body.error;
  if (!response.ok) throw `The program answered with HTTP status ${response.status}.`;
  return body && typeof body === 'object' ? body.result : undefined;
}

// The program's own method table is the one list of bound methods: every
// name that looks like one (UpperCamelCase) is posted to the program, which
// answers a name it does not know with its own error. Other names (then,
// toJSON, symbols) are absent, so the object is never taken for a promise.
const METHOD_NAME = /^[A-Z][A-Za-z0-9]*$/;

export function httpBoundObject(token, fetchFn) {
  const methods = new Map();
  const method = (name) => async (...args) => {
    let response;
    try {
      response = await fetchFn(`/bridge/${name}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
        cache: 'no-store',
      });
    } catch {
      throw 'Zevrin Connect is not running any more.';
    }
    return bridgeAnswer(response);
  };
  return new Proxy(Object.freeze({}), {
    get(target, name) {
      if (typeof name !== 'string' || !METHOD_NAME.test(name)) return undefined;
      if (!methods.has(name)) methods.set(name, method(name));
      return methods.get(name);
    },
  });
}

const TOKEN_KEY = 'zevrin-connect-token';

// The token leaves the address at once, so that it stays out of the address
// bar, bookmarks and the tab's history; the tab keeps it for a reload.
function takeToken(win) {
  let token = tokenFromHash(win.location.hash);
  try {
    if (token) win.sessionStorage.setItem(TOKEN_KEY, token);
    else token = win.sessionStorage.getItem(TOKEN_KEY) || '';
  } catch {
    // Without session storage a reload needs the printed address again.
  }
  if (win.location.hash) {
    win.history.replaceState(win.history.state, '', win.location.pathname + win.location.search);
  }
  return token;
}

// Installs the bound object at the bridge's path unless a shell already
// did. Returns true when it installed one.
export function installHttpBridge(win) {
  if (win.zevrin?.connect?.App) return false;
  const { protocol } = win.location;
  if (protocol !== 'http:' && protocol !== 'https:') return false;
  const token = takeToken(win);
  if (!token) return false;
  const zevrin = win.zevrin || (win.zevrin = {});
  const connect = zevrin.connect || (zevrin.connect = {});
  connect.App = httpBoundObject(token, win.fetch.bind(win));
  return true;
}
