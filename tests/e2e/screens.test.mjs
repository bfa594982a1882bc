// The settings drawer and the screens it opens, in the real window against
// the stand-in service (run-account-test.sh sets the scene with
// TESMORA_E2E_SUITE=screens). Every screen and state is saved as a
// screenshot; the settings are checked to survive a restart.
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { clickElement, findElement, freePort, KEYS, newSession, openDrawerRow, saveWindowShot, signUpAnonymously, WAIT_MS, waitFor, waitForDriver } from './webdriver.mjs';

const bin = process.env.TESMORA_BIN;
const state = process.env.TESMORA_SERVICE_STATE;
const artifacts = process.env.TESMORA_ARTIFACTS;
const deployment = JSON.parse(readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../../config/deployment.json'), 'utf8'));

describe('settings screens in the window', () => {
  let driver;
  let session;
  let base;

  const el = (css, text, what, timeoutMs) => findElement(session, css, text, what, timeoutMs);
  const click = (css, text) => clickElement(session, css, text);
  const visibleText = () => session.execute('return document.body.innerText;');
  const waitText = (text) => waitFor(async () => (await visibleText()).includes(text), `"${text}" on screen`);
  const screenshot = (name) => saveWindowShot(session, join(artifacts, name));
  const openDrawer = async () => {
    await click('button[aria-label="Open settings"]');
    await el('.settings-drawer-root.is-open', undefined, 'the drawer slid in');
  };
  const fromDrawer = async (row) => {
    await openDrawerRow(session, row);
    await waitFor(async () => !(await session.execute("return !!document.querySelector('.settings-drawer-root');")), 'the drawer gone');
  };
  const pressed = (css) =>
    session.execute(`return [...document.querySelectorAll(arguments[0])].map((b) => b.getAttribute('aria-pressed'));`, [css]);
  /** The focused element: its label (aria-label, else text), and whether its ring shows. */
  const focused = () =>
    session.execute(
      `const a = document.activeElement;
       if (!a || a === document.body) return null;
       return { label: a.getAttribute('aria-label') || a.textContent.trim(), ring: a.matches(':focus-visible'),
                inDialog: !!a.closest('[role="dialog"], [role="alertdialog"]') };`,
    );
  const focusOn = (label, what = `the focus on "${label}"`) => waitFor(async () => (await focused())?.label === label, what);
  /** Gives ELEMENT the focus as Tab would have, then presses Enter. */
  const pressOn = async (css, text) => {
    await session.execute(`(arguments[0].closest('button') ?? arguments[0]).focus({ focusVisible: true });`, [
      { 'element-6066-11e4-a52e-4f735466cecf': await el(css, text) },
    ]);
    await session.press(KEYS.enter);
  };
  const drawerAtRest = () =>
    waitFor(
      () =>
        session.execute(
          `const d = document.querySelector('.settings-drawer-root.is-open .settings-drawer');
           return !!d && d.getAnimations().length === 0;`,
        ),
      'the drawer at rest',
    );
  const drawerGone = () =>
    waitFor(async () => !(await session.execute("return !!document.querySelector('.settings-drawer-root');")), 'the drawer gone');
  /** Whether anything of the page reaches past the window's right edge or scrolls sideways. */
  const wider = () =>
    session.execute(
      `const w = document.documentElement.clientWidth;
       const se = document.scrollingElement;
       const main = document.querySelector('main');
       const out = [...document.querySelectorAll('body *')]
         .filter((e) => e.getClientRects().length > 0 && e.getBoundingClientRect().right > w + 0.5)
         .map((e) => e.tagName + '.' + e.className);
       return { page: se.scrollWidth - se.clientWidth, main: main.scrollWidth - main.clientWidth, out };`,
    );
  const open = async () => {
    session = await newSession(base, bin, ['--automation']);
    await session.setTimeouts({ script: WAIT_MS, pageLoad: WAIT_MS });
    await waitFor(async () => (await session.url()).startsWith('app://localhost/'), 'the start page');
  };

  before(async () => {
    assert.ok(bin && state && artifacts, 'run through run-account-test.sh');
    writeFileSync(join(state, 'captcha.json'), JSON.stringify({ mode: 'auto' }));
    const port = await freePort();
    driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'inherit', 'inherit'] });
    base = `http://127.0.0.1:${port}`;
    await waitForDriver(base);
    await open();
  });

  after(async () => {
    await session?.close().catch(() => {});
    driver?.kill();
  });

  test('signed in: nothing account-ending under Home; the drawer holds the entries', async () => {
    // The first start: the sign-in form's first field has the focus.
    await focusOn('Email');
    await signUpAnonymously(session);
    await focusOn('Connect', 'the focus on Connect once Home shows');
    // Landmarks are named for a screen reader.
    const named = async (css) => {
      const e = await el(css);
      return [await session.computedRole(e), await session.computedLabel(e)];
    };
    assert.deepEqual(await named('header'), ['banner', 'TesmoraVPN']);
    assert.deepEqual(await named('main'), ['main', 'Home']);
    assert.equal(await session.execute("return [...document.querySelectorAll('main button')].some((b) => /Sign out/.test(b.textContent));"), false);
    await openDrawer();
    const rows = await session.execute("return [...document.querySelectorAll('.settings-nav-label')].map((e) => e.textContent);");
    assert.deepEqual(rows, ['Account', 'Network map', 'Help', 'Stealth', 'Tesmora Shield', 'Split tunnel', 'Sign out from all devices', 'Sign out from this device']);
    const focus = await session.execute("return document.activeElement.className;");
    assert.equal(focus, 'settings-drawer-close');
    await screenshot('drawer-open.png');
    await session.execute("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));");
    await waitFor(async () => (await session.execute("return document.activeElement.getAttribute('aria-label');")) === 'Open settings', 'the focus back on Settings');
  });

  test('Sign out from all devices asks first', async () => {
    await openDrawer();
    await click('.settings-drawer-root.is-open .settings-nav-label', 'Sign out from all devices');
    await el('[role="alertdialog"]', undefined, 'the question');
    await screenshot('sign-out-everywhere-dialog.png');
    await click('[role="alertdialog"] button', 'Cancel');
    await waitText('Not connected');
  });

  test('by keyboard: the drawer, every screen and the sign-out question take the focus with its ring and give it back', async () => {
    await pressOn('button[aria-label="Open settings"]');
    await drawerAtRest();
    assert.deepEqual(await focused(), { label: 'Close settings', ring: true, inDialog: true });
    // A screen reader finds one "Close settings": the scrim is the pointer's alone.
    const closers = await session.execute(
      `return [...document.querySelectorAll('button')].filter((b) => !b.closest('[aria-hidden="true"]')
         && (b.getAttribute('aria-label') || b.textContent.trim()) === 'Close settings').length;`,
    );
    assert.equal(closers, 1);
    await screenshot('drawer-by-keyboard.png');
    await session.press(KEYS.escape);
    await drawerGone();
    await focusOn('Open settings');

    for (const [row, landmark] of [
      ['Account', 'Account'],
      ['Network map', 'Network map'],
      ['Help', 'Help and Support'],
      ['Stealth', 'Stealth'],
      ['Tesmora Shield', 'Tesmora Shield'],
      ['Split tunnel', 'Split tunnel'],
    ]) {
      await pressOn('button[aria-label="Open settings"]');
      await drawerAtRest();
      await pressOn('.settings-nav-label', row);
      await drawerGone();
      assert.deepEqual(await focused(), { label: 'Back', ring: true, inDialog: false }, row);
      assert.equal(await session.computedLabel(await el('main')), landmark);
      if (row === 'Help') await screenshot('help-by-keyboard.png');
      await session.press(KEYS.escape);
      await focusOn('Open settings', `the focus back on Settings after ${row}`);
      assert.equal((await focused()).ring, true);
    }

    // Help from the header: back to the Help button.
    await pressOn('button[aria-label="Help and support"]');
    await focusOn('Back');
    await session.press(KEYS.escape);
    await focusOn('Help and support');

    // The sign-out question: the focus stays in it after the drawer has gone, Tab too; Escape gives it back.
    await pressOn('button[aria-label="Open settings"]');
    await drawerAtRest();
    await pressOn('.settings-nav-label', 'Sign out from all devices');
    await el('[role="alertdialog"]', undefined, 'the question');
    await drawerGone();
    assert.deepEqual(await focused(), { label: 'Cancel', ring: true, inDialog: true });
    for (let i = 0; i < 3; i += 1) {
      await session.press(KEYS.tab);
      assert.equal((await focused())?.inDialog, true, `Tab ${i + 1} stays in the question`);
    }
    await screenshot('sign-out-everywhere-by-keyboard.png');
    await session.press(KEYS.escape);
    await waitFor(async () => !(await session.execute("return !!document.querySelector('[role=\"alertdialog\"]');")), 'the question gone');
    await focusOn('Open settings');
  });

  test('Shield while disconnected: defaults, and a change is kept', async () => {
    await fromDrawer('Tesmora Shield');
    await waitText('ADVANCED VPN PROTECTION');
    assert.deepEqual(await pressed('.shield-switch'), ['false', 'true', 'true', 'false']);
    await screenshot('shield.png');
    await click('button[aria-label="Block ads"]');
    assert.deepEqual(await pressed('.shield-switch'), ['true', 'true', 'true', 'false']);
    await click('button[aria-label="Back"]');
  });

  test('Stealth: Auto first; Stealth always is kept', async () => {
    await fromDrawer('Stealth');
    await waitText('TRANSPORT');
    assert.deepEqual(await pressed('.transport-choice'), ['true', 'false', 'false']);
    await screenshot('stealth.png');
    await click('.transport-choice strong', 'Stealth always');
    assert.deepEqual(await pressed('.transport-choice'), ['false', 'false', 'true']);
    await click('button[aria-label="Back"]');
  });

  test('Split tunnel off, then on', async () => {
    await fromDrawer('Split tunnel');
    await waitText('ROUTING');
    await screenshot('split-tunnel-off.png');
    await click('.tunnel-toggle-card strong', 'Allow local network access');
    assert.deepEqual(await pressed('.tunnel-toggle-card'), ['true']);
    await screenshot('split-tunnel-on.png');
    await click('button[aria-label="Back"]');
  });

  test('Help, Diagnostic information with its report, Acknowledgements', async () => {
    await click('button[aria-label="Help and support"]');
    await waitText('Help and Support');
    await screenshot('help.png');
    await click('.help-row strong', 'Diagnostic information');
    const report = await session.text(await el('.help-report'));
    assert.match(report, /^TesmoraVPN diagnostic report\nApp: \S+\nOS: .+\nConnection: Disconnected\nTransport: —\nHandshake: —\nEndpoint: —\nLast error: none$/);
    await screenshot('help-diagnostics.png');

    // No mail program here: the fallback in words, never the desktop's error
    // with the encoded report, and nothing wider than the window.
    const noMailApp = `No email app found. Write to ${deployment.support_email}.`;
    const helpError = () => session.execute(`const e = document.querySelector('.help-error'); return e && e.textContent;`);
    assert.deepEqual(await session.getRect().then(({ width, height }) => ({ width, height })), { width: 420, height: 860 });
    await click('button', 'Email to support');
    assert.equal(await waitFor(helpError, 'the mail failure'), noMailApp);
    assert.deepEqual(await wider(), { page: 0, main: 0, out: [] });
    await screenshot('help-email-no-mail-app.png');
    try {
      const small = await session.setRect({ width: 200, height: 300 });
      assert.ok(small.width < 420, `the minimum size: ${JSON.stringify(small)}`);
      await waitFor(async () => (await session.execute('return document.documentElement.clientWidth;')) < 420, 'the page at the minimum width');
      assert.deepEqual(await wider(), { page: 0, main: 0, out: [] });
      await screenshot('help-email-no-mail-app-min.png');
      await click('button[aria-label="Back"]');
      await click('.help-row strong', 'Contact us');
      assert.equal(await waitFor(helpError, 'the mail failure'), noMailApp);
      const inSight = () =>
        session.execute(`const r = document.querySelector('.help-error').getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight;`);
      await waitFor(inSight, 'the failure in sight');
      assert.deepEqual(await wider(), { page: 0, main: 0, out: [] });
      await screenshot('help-contact-no-mail-app-min.png');
    } finally {
      await session.setRect({ width: 420, height: 860 });
    }
    await click('.help-row strong', 'Diagnostic information');
    await click('button[aria-label="Back"]');
    await click('.help-row strong', 'Acknowledgements');
    await waitText('WebKitGTK');
    await screenshot('help-acknowledgements.png');
    await click('button[aria-label="Back"]');
    await click('button[aria-label="Back"]');
    await waitText('Not connected');
  });

  test('a restart keeps the settings', async () => {
    await session.close();
    await open();
    await waitText('Not connected');
    await fromDrawer('Stealth');
    assert.deepEqual(await pressed('.transport-choice'), ['false', 'false', 'true']);
    await click('button[aria-label="Back"]');
    await fromDrawer('Split tunnel');
    assert.deepEqual(await pressed('.tunnel-toggle-card'), ['true']);
    await click('button[aria-label="Back"]');
    await fromDrawer('Tesmora Shield');
    assert.deepEqual(await pressed('.shield-switch'), ['true', 'true', 'true', 'false']);
    await click('button[aria-label="Back"]');
  });

  test('after Sign out from all devices, nothing that creates an account sits under the confirm button', async () => {
    await waitText('Not connected');
    await fromDrawer('Sign out from all devices');
    const confirm = await el('[role="alertdialog"] button', 'Sign out from all devices');
    const point = await session.execute(
      `const r = arguments[0].getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`,
      [{ 'element-6066-11e4-a52e-4f735466cecf': confirm }],
    );
    await session.click(confirm);
    await waitFor(() => session.execute(`return !!document.querySelector('.app.auth-screen .auth-card');`), 'the sign-in screen');
    const under = await session.execute(
      `const e = document.elementFromPoint(arguments[0], arguments[1]);
       const c = e && e.closest('button, input, a, [role="tab"]');
       return { control: c ? (c.getAttribute('aria-label') || c.textContent.trim()) : null,
                tab: document.querySelector('[role="tab"][aria-selected="true"]').textContent };`,
      [point.x, point.y],
    );
    await screenshot('signed-out-everywhere.png');
    assert.equal(under.tab, 'Sign in');
    assert.ok(!/create/i.test(under.control ?? ''), `under the confirm button: ${JSON.stringify(under)}`);
    // The first field has the focus (this window started signed in: the form is in its e-mail mode).
    assert.equal((await focused())?.label, 'Email');
  });
});
