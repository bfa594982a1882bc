// A minimal W3C WebDriver client over fetch, enough to drive the real
// window through WebKitWebDriver.

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value?.error ?? status}: ${value?.message ?? ''}`);
    this.status = status;
    this.value = value;
  }
}

async function call(base, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(60_000),
  });
  const json = await res.json();
  if (!res.ok) throw new WebDriverError(res.status, json.value);
  return json.value;
}

export async function waitForDriver(base, timeoutMs = 30_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      const status = await call(base, 'GET', '/status');
      if (status) return;
    } catch (err) {
      if (Date.now() > end) throw err;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

export async function newSession(base, binary, args) {
  const value = await call(base, 'POST', '/session', {
    capabilities: {
      alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } },
    },
  });
  const id = value.sessionId;
  const s = (method, path, body) => call(base, method, `/session/${id}${path}`, body);
  return {
    id,
    close: () => s('DELETE', ''),
    url: () => s('GET', '/url'),
    navigate: (url) => s('POST', '/url', { url }),
    title: () => s('GET', '/title'),
    execute: (script, args = []) => s('POST', '/execute/sync', { script, args }),
    executeAsync: (script, args = []) => s('POST', '/execute/async', { script, args }),
    find: async (css) => (await s('POST', '/element', { using: 'css selector', value: css }))[ELEMENT],
    findAll: async (css) => (await s('POST', '/elements', { using: 'css selector', value: css })).map((e) => e[ELEMENT]),
    text: (el) => s('GET', `/element/${el}/text`),
    click: (el) => s('POST', `/element/${el}/click`, {}),
    type: (el, text) => s('POST', `/element/${el}/value`, { text }),
    clear: (el) => s('POST', `/element/${el}/clear`, {}),
    screenshot: () => s('GET', '/screenshot'),
    switchToFrame: (el) => s('POST', '/frame', { id: el === null ? null : { [ELEMENT]: el } }),
    switchToParent: () => s('POST', '/frame/parent', {}),
    getRect: () => s('GET', '/window/rect'),
    setRect: (rect) => s('POST', '/window/rect', rect),
    setTimeouts: (t) => s('POST', '/timeouts', t),
  };
}

export async function waitFor(fn, what, timeoutMs = 30_000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
