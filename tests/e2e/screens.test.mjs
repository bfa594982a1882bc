// The settings drawer and the screens it opens, in the real window against
// the stand-in service (run-account-test.sh sets the scene with
// TESMORA_E2E_SUITE=screens). Every screen and state is saved as a
// screenshot; the settings are checked to survive a restart.
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { clickElement, findElement, freePort, newSession, openDrawerRow, saveWindowShot, signUpAnonymously, WAIT_MS, waitFor, waitForDriver } from './webdriver.mjs';

const bin = process.env.TESMORA_BIN;
const state = process.env.TESMORA_SERVICE_STATE;
const artifacts = process.env.TESMORA_ARTIFACTS;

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
    await signUpAnonymously(session);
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
  });
});
