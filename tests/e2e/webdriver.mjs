// A minimal W3C WebDriver client over fetch, enough to drive the real
// window through WebKitWebDriver, and the few helpers every window test uses.
import { execFileSync, spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { createServer } from 'node:net';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

/** The WebDriver codes of the keys the tests press. */
export const KEYS = { tab: '\uE004', enter: '\uE007', shift: '\uE008', escape: '\uE00C' };

/**
 * How long a wait for something on screen may take before it counts as never.
 * These tests run beside others on machines loaded several times over, where a
 * window start or a re-render can take tens of seconds; a wait that succeeds
 * returns at once, so only a real failure pays for the length.
 */
export const WAIT_MS = 90_000;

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
    signal: AbortSignal.timeout(2 * WAIT_MS),
  });
  const json = await res.json();
  if (!res.ok) throw new WebDriverError(res.status, json.value);
  return json.value;
}

export async function waitForDriver(base, timeoutMs = WAIT_MS) {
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
    /** Closes the window as its user would (the session ends with it). */
    closeWindow: () => s('DELETE', '/window'),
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
    computedRole: (el) => s('GET', `/element/${el}/computedrole`),
    computedLabel: (el) => s('GET', `/element/${el}/computedlabel`),
    /** Presses and releases each key in turn, as the keyboard does (KEYS below). */
    press: (...keys) =>
      s('POST', '/actions', {
        actions: [{ type: 'key', id: 'keyboard', actions: keys.flatMap((k) => [{ type: 'keyDown', value: k }, { type: 'keyUp', value: k }]) }],
      }),
    /** Presses KEY while SHIFT is held. */
    pressShifted: (key) =>
      s('POST', '/actions', {
        actions: [
          {
            type: 'key',
            id: 'keyboard',
            actions: [
              { type: 'keyDown', value: KEYS.shift },
              { type: 'keyDown', value: key },
              { type: 'keyUp', value: key },
              { type: 'keyUp', value: KEYS.shift },
            ],
          },
        ],
      }),
  };
}

export async function waitFor(fn, what, timeoutMs = WAIT_MS) {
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

/** A TCP port on the loopback that was free a moment ago. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

/** Waits for the enabled element matching css whose text, label or placeholder is `text` (any, when undefined). */
export function findElement(session, css, text, what = `${css} "${text ?? ''}"`, timeoutMs = WAIT_MS) {
  return waitFor(
    async () => {
      const mark = await session.execute(
        `const [css, text] = arguments;
         const m = [...document.querySelectorAll(css)].find((e) => text === undefined || e.textContent.trim() === text
           || e.getAttribute('aria-label') === text || e.getAttribute('placeholder') === text);
         if (!m || m.disabled) return null;
         const id = 'e' + Math.random().toString(36).slice(2);
         m.setAttribute('data-e2e', id);
         return id;`,
        [css, text],
      );
      return mark && session.find(`[data-e2e="${mark}"]`);
    },
    what,
    timeoutMs,
  );
}

/** openWindow starts WebKitWebDriver and the client under it, and waits for the start page; answers both. */
export async function openWindow(bin) {
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'inherit', 'inherit'] });
  const base = `http://127.0.0.1:${port}`;
  await waitForDriver(base);
  const session = await newSession(base, bin, ['--automation']);
  await session.setTimeouts({ script: WAIT_MS, pageLoad: WAIT_MS });
  await waitFor(async () => (await session.url()).startsWith('app://localhost/'), 'the start page');
  return { driver, session };
}

/**
 * clickElement clicks the enabled element findElement would find. A click
 * the page refuses (the element still sliding in, covered for a moment,
 * replaced by a render) is tried again until the time is up.
 */
export function clickElement(session, css, text, timeoutMs = WAIT_MS) {
  return waitFor(
    async () => {
      await session.click(await findElement(session, css, text, undefined, Math.min(timeoutMs, 5000)));
      return true;
    },
    `a click on ${css} "${text ?? ''}"`,
    timeoutMs,
  );
}

/**
 * openDrawerRow opens the Settings drawer and clicks one of its rows once
 * the slide has ended: a click aimed while the drawer still moves may land
 * on what is under that point a moment later.
 */
export async function openDrawerRow(session, row) {
  await clickElement(session, 'button[aria-label="Open settings"]');
  await waitFor(
    () =>
      session.execute(
        `const d = document.querySelector('.settings-drawer-root.is-open .settings-drawer');
         return !!d && d.getAnimations().length === 0;`,
      ),
    'the drawer at rest',
  );
  await clickElement(session, '.settings-drawer-root.is-open .settings-nav-label', row);
}

/** signUpAnonymously creates an anonymous account through the sign-up screens and waits for Home. */
export async function signUpAnonymously(session) {
  const click = (css, text) => clickElement(session, css, text);
  const waitText = (text) =>
    waitFor(async () => (await session.execute('return document.body.innerText;')).includes(text), `"${text}" on screen`);
  await click('[role="tab"]', 'Sign up');
  await click('button', 'Skip email — create anonymous account');
  await click('button[type="submit"]', 'Create anonymous account');
  await waitText('Your Account ID');
  await click('button', 'Continue');
  await waitText('Not connected');
}

/**
 * Saves the window's part of the X display as a PNG at file: the WebDriver
 * screenshot never answers under Xvfb here.
 */
export async function saveWindowShot(session, file) {
  await new Promise((r) => setTimeout(r, 400)); // let the last change paint
  const { x, y, width, height } = await session.getRect();
  const png = execFileSync('sh', [
    '-c',
    'xwd -root -silent | xwdtopnm 2>/dev/null | pnmcut -left "$1" -top "$2" -width "$3" -height "$4" | pnmtopng',
    'shot', String(Math.max(0, x)), String(Math.max(0, y)), String(width), String(height),
  ]);
  writeFileSync(file, png);
}
