import { describe, expect, it, vi } from 'vitest';
import { tokenFromHash, bridgeAnswer, httpBoundObject, installHttpBridge } from '../../src/transport.js';
import { api, backend, pageCopies, NOT_READY } from '../../src/bridge.js';

const jsonResponse = (status, body) => ({
  status,
  ok: status >= 200 && status < 300,
  json: async () => (body === undefined ? Promise.reject(new SyntaxError('no body')) : body),
});

describe('token', () => {
  it.each([
    ['#abc123', 'abc123'],
    ['abc', 'abc'],
    ['#a%2Bb', 'a+b'],
    ['#%E0%A4%A', ''],
    ['', ''],
    ['#', ''],
  ])('%j gives %j', (hash, token) => expect(tokenFromHash(hash)).toBe(token));
});

describe('HTTP bridge', () => {
  it('posts the arguments as a JSON array with the bearer token', async () => {
    const fetchFn = vi.fn(async () => jsonResponse(200, { result: { ok: true } }));
    const app = httpBoundObject('tok', fetchFn);
    await expect(app.Connect('id1', { password: 'p' })).resolves.toEqual({ ok: true });
    const [url, init] = fetchFn.mock.calls[0];
    expect(url).toBe('/bridge/Connect');
    expect(init.method).toBe('POST');
    expect(init.headers.Authorization).toBe('Bearer tok');
    expect(JSON.parse(init.body)).toEqual(['id1', { password: 'p' }]);
  });

  it('posts any method name to the program, which keeps the one list of them', async () => {
    const fetchFn = vi.fn(async () => jsonResponse(404, undefined));
    const app = httpBoundObject('t', fetchFn);
    for (const name of ['ListProfiles', 'GenerateSSHKey', 'SomeLaterMethod']) expect(typeof app[name]).toBe('function');
    expect(app.ListProfiles).toBe(app.ListProfiles);
    await expect(app.NoSuchMethod(1)).rejects.toBe('The program answered with HTTP status 404.');
    expect(fetchFn.mock.calls[0][0]).toBe('/bridge/NoSuchMethod');
  });

  it('offers nothing for the hooks, promise lookups or symbols, and cannot be changed', async () => {
    const fetchFn = vi.fn();
    const app = httpBoundObject('t', fetchFn);
    for (const name of ['startup', 'shutdown', 'beforeClose', 'ready', 'copyClipboard', 'then', 'toJSON', 'constructor', '__proto__', 'List-Profiles', '']) {
      expect(app[name]).toBeUndefined();
    }
    expect(app[Symbol.toPrimitive]).toBeUndefined();
    // Resolving a promise with the object must not post a "then" call.
    await expect(Promise.resolve(app)).resolves.toBe(app);
    expect(() => { app.ListProfiles = null; }).toThrow(TypeError);
    expect(fetchFn).not.toHaveBeenCalled();
  });

  it.each([
    ['an error answer rejects with its text as a plain string', jsonResponse(200, { error: 'connection x was not found' }), 'connection x was not found'],
    ['a refused call keeps the program text', jsonResponse(400, { error: 'Connect takes 2 arguments' }), 'Connect takes 2 arguments'],
    ['a body that is not JSON names the status', jsonResponse(502, undefined), 'The program answered with HTTP status 502.'],
    ['a failed status without an error text names it', jsonResponse(401, {}), 'The program answered with HTTP status 401.'],
  ])('%s', async (_, response, text) => {
    const rejection = bridgeAnswer(response);
    await expect(rejection).rejects.toBe(text);
  });

  it('a method without a result resolves with no value', async () => {
    await expect(bridgeAnswer(jsonResponse(200, {}))).resolves.toBeUndefined();
  });

  it('a program that went away rejects with a sentence', async () => {
    const app = httpBoundObject('t', async () => { throw new TypeError('Failed to fetch'); });
    await expect(app.ListProfiles()).rejects.toBe('Zevrin Connect is not running any more.');
  });
});

describe('installing the bound object', () => {
  // A window with a tab's session storage and a history that rewrites the
  // address as a browser does.
  const page = (extra, storage = new Map()) => {
    const win = {
      location: { protocol: 'http:', pathname: '/', search: '', hash: '#tok' },
      sessionStorage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, String(v)) },
      history: {
        state: null,
        replaceState(state, title, url) {
          win.location.hash = new URL(url, 'http://127.0.0.1/').hash;
        },
      },
      fetch: async () => jsonResponse(200, { result: 'r' }),
      ...extra,
    };
    return win;
  };

  it('installs at zevrin.connect.App over HTTP with a token', () => {
    const win = page();
    expect(installHttpBridge(win)).toBe(true);
    expect(typeof win.zevrin.connect.App.ListProfiles).toBe('function');
  });

  it('takes the token out of the address and keeps it in the tab for a reload', async () => {
    const storage = new Map();
    const calls = [];
    const fetch = async (url, init) => {
      calls.push(init.headers.Authorization);
      return jsonResponse(200, { result: 'r' });
    };
    const first = page({ fetch }, storage);
    expect(installHttpBridge(first)).toBe(true);
    expect(first.location.hash).toBe('');
    const reloaded = page({ fetch, location: { protocol: 'http:', pathname: '/', search: '', hash: '' } }, storage);
    expect(installHttpBridge(reloaded)).toBe(true);
    await reloaded.zevrin.connect.App.ListProfiles();
    expect(calls).toEqual(['Bearer tok']);
  });

  it('leaves an object the window shell installed alone', () => {
    const shellApp = { ListProfiles: () => Promise.resolve([]) };
    const win = page({ zevrin: { connect: { App: shellApp } } });
    expect(installHttpBridge(win)).toBe(false);
    expect(win.zevrin.connect.App).toBe(shellApp);
  });

  it.each([
    ['no token', { location: { protocol: 'http:', hash: '' } }],
    ['the window scheme', { location: { protocol: 'zevrin:', hash: '#tok' } }],
  ])('installs nothing with %s', (_, extra) => {
    const win = page(extra);
    expect(installHttpBridge(win)).toBe(false);
    expect(win.zevrin).toBeUndefined();
  });
});

describe('bridge accessor', () => {
  it('fails with the not-ready sentence when no object is installed, at any missing link', async () => {
    for (const root of [undefined, {}, { zevrin: {} }, { zevrin: { connect: {} } }]) {
      expect(() => backend(root)).toThrow(NOT_READY);
    }
    await expect(api.list()).rejects.toThrow('The application backend is not ready.');
  });

  it('takes a null list as empty and passes arguments in order', async () => {
    const calls = [];
    globalThis.zevrin = {
      connect: {
        App: {
          ListProfiles: async () => null,
          ListTransfers: async () => null,
          ApproveHostKey: async (...args) => { calls.push(args); },
        },
      },
    };
    try {
      await expect(api.list()).resolves.toEqual([]);
      await expect(api.transfers()).resolves.toEqual([]);
      await api.approve('id1', 'SHA256:abc');
      expect(calls).toEqual([['id1', 'SHA256:abc']]);
      await expect(api.forget('id1')).rejects.toThrow(NOT_READY);
    } finally {
      delete globalThis.zevrin;
    }
  });
});

describe('copying keys', () => {
  it.each([
    [{ location: { protocol: 'http:' } }, true],
    [{ location: { protocol: 'https:' } }, true],
    [{ location: { protocol: 'zevrin:' } }, false],
    [{}, false],
    [undefined, false],
  ])('%j copies on the page: %s', (root, expected) => expect(pageCopies(root)).toBe(expected));

  it('goes through the window in the desktop window and through the page clipboard in browser mode', async () => {
    const calls = [];
    const written = [];
    globalThis.zevrin = {
      connect: {
        App: {
          CopyPublicKey: async (...args) => { calls.push(['CopyPublicKey', ...args]); },
          CopySetupCommand: async (...args) => { calls.push(['CopySetupCommand', ...args]); },
          PublicKeySetupCommand: async (line) => `install ${line}\n`,
        },
      },
    };
    try {
      await api.copyPublicKey('ssh-ed25519 A');
      await api.copySetupCommand('ssh-ed25519 A');
      expect(calls).toEqual([['CopyPublicKey', 'ssh-ed25519 A'], ['CopySetupCommand', 'ssh-ed25519 A']]);

      globalThis.location = { protocol: 'http:' };
      globalThis.document = { defaultView: { navigator: { clipboard: { writeText: async (t) => { written.push(t); } } } } };
      await api.copyPublicKey(' ssh-ed25519 A \n');
      await api.copySetupCommand('ssh-ed25519 A');
      expect(written).toEqual(['ssh-ed25519 A', 'install ssh-ed25519 A\n']);
      expect(calls).toHaveLength(2);
    } finally {
      delete globalThis.zevrin;
      delete globalThis.location;
      delete globalThis.document;
    }
  });
});
