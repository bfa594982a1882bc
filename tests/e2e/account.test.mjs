// The account flows in the real window, against the stand-in service over
// HTTPS with a test CA (run-account-test.sh sets the scene), and a start
// whose Secret Service never answers.
import { spawn } from 'node:child_process';
import { appendFileSync, readFileSync, writeFileSync } from 'node:fs';
import { get } from 'node:https';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { clickElement, findElement, freePort, KEYS, newSession, openDrawerRow, saveWindowShot, WAIT_MS, waitFor, waitForDriver } from './webdriver.mjs';

const bin = process.env.TESMORA_BIN;
const state = process.env.TESMORA_SERVICE_STATE;
const artifacts = process.env.TESMORA_ARTIFACTS;
const ca = readFileSync(process.env.TESMORA_TEST_CA);

const here = dirname(fileURLToPath(import.meta.url));
// The note of a keyring that did not answer in time (ui/src/root/operations.ts).
const TEXT_KEYRING_SLOW = 'Your saved sign-in could not be read from the system keyring. Sign in again.';

const EMAIL = 'e2e.person@example.org';
const PASSWORD = 'Window-Test-42';

const inPage = (session, body) => session.executeAsync(`const done = arguments[arguments.length - 1]; ${body}`);

/** The first line a child prints on its standard output. */
function firstLine(child, what) {
  let out = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => (out += d));
  return waitFor(() => {
    const nl = out.indexOf('\n');
    if (nl >= 0) return out.slice(0, nl);
    if (child.exitCode !== null) throw new Error(`it exited (${child.exitCode})`);
    return null;
  }, what);
}

function captchaMode(mode) {
  writeFileSync(join(state, 'captcha.json'), JSON.stringify({ mode }));
}

function mail(kind, to) {
  return readFileSync(join(state, 'mail.jsonl'), 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l))
    .filter((m) => m.kind === kind && m.to === to);
}

function follow(link) {
  return new Promise((resolve, reject) => {
    get(link, { ca }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    }).on('error', reject);
  });
}

describe('account flows in the window', () => {
  let driver;
  let driverBase;
  let session;

  async function open() {
    session = await newSession(driverBase, bin, ['--automation']);
    await session.setTimeouts({ script: WAIT_MS, pageLoad: WAIT_MS });
    await waitFor(async () => (await session.url()).startsWith('app://localhost/'), 'the start page');
  }

  const el = (css, text, what, timeoutMs) => findElement(session, css, text, what, timeoutMs);

  const click = (css, text) => clickElement(session, css, text);
  // Replaces what the input holds (Ctrl+A, Backspace, then the text), with real key events.
  const type = async (placeholder, text) => session.type(await el('input', placeholder), `\uE009a\uE009\uE003${text}`);
  const visibleText = () => session.execute('return document.body.innerText;');
  const waitText = (text, timeoutMs = WAIT_MS) =>
    waitFor(async () => (await visibleText()).includes(text), `"${text}" on screen`, timeoutMs);
  const screenshot = (name) => saveWindowShot(session, join(artifacts, name));
  // The account entries live in the Settings drawer.
  const fromDrawer = (row) => openDrawerRow(session, row);
  // A failed test leaves the window as it was then, for the artifacts.
  const shotOnFailure = (n, fn) => async () => {
    try {
      await fn();
    } catch (err) {
      await screenshot(`failed-${n}.png`).catch(() => {});
      const text = await visibleText().catch(() => '');
      console.log(`# window text at the failure: ${JSON.stringify(text.slice(0, 300))}`);
      throw err;
    }
  };
  const secret = (name) =>
    inPage(session, `window.__TESMORA_IPC__.invoke('secure_credential_get', { name: '${name}' }).then(done, (e) => done('error ' + e));`);
  // A sign-out deletes the tokens without holding the window for it: each
  // reads as absent once its delete is done. A read that fails meanwhile is
  // a fault, not a state to wait out.
  const keyringEmptied = async () => {
    const failed = [];
    for (const name of ['access_token', 'refresh_token']) {
      await waitFor(async () => {
        const v = await secret(name);
        if (typeof v === 'string' && v.startsWith('error ')) failed.push(`${name}: ${v}`);
        return v === null;
      }, `${name} gone from the keyring`);
    }
    assert.deepEqual(failed, []);
  };
  const storageKeys = () => session.execute('return Object.keys(localStorage).sort();');
  const onDashboard = () => waitFor(() => session.execute(`return !!document.querySelector('.app-dashboard');`), 'the dashboard');
  const onSignIn = () => waitFor(() => session.execute(`return !!document.querySelector('.app.auth-screen');`), 'the sign-in screen');

  before(async () => {
    assert.ok(bin && state && artifacts, 'run through run-account-test.sh');
    captchaMode('auto');
    const port = await freePort();
    driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'inherit', 'inherit'] });
    driverBase = `http://127.0.0.1:${port}`;
    await waitForDriver(driverBase);
    await open();
  });

  after(async () => {
    await session?.close().catch(() => {});
    driver?.kill();
  });

  test('the sign-in screen, and the captcha frame gets no answer from the bridge', shotOnFailure('1', async () => {
    await onSignIn();
    await waitText('The truth about online privacy');
    const frame = await el('iframe[title="Security check"]', undefined, 'the captcha frame');
    // the page has posted its first token by the time the frame has loaded
    await waitFor(() => readFileSync(join(state, 'requests.jsonl'), 'utf8').includes('/turnstile-mobile/token'), 'a token');
    await screenshot('sign-in.png');
    await session.switchToFrame(frame);
    try {
      const seen = await inPage(
        session,
        `const out = { shim: typeof window.__TESMORA_IPC__, origin: location.origin };
         const ch = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tesmora;
         if (!ch) { out.channel = 'none'; done(out); }
         else {
           // Both message shapes the bridge has known; a refusal or silence is right, an answer is not.
           const cmd = { cmd: 'secure_credential_get', args: { name: 'access_token' } };
           const tries = [ch.postMessage(JSON.stringify({ token: 'guess', ...cmd })), ch.postMessage(['guess', JSON.stringify(cmd)])];
           Promise.all(tries.map((p) => Promise.race([
             p.then((v) => ({ answer: v }), (e) => ({ refused: String(e) })),
             new Promise((r) => setTimeout(() => r({ silent: true }), 3000)),
           ]))).then((r) => { out.results = r; done(out); });
         }`,
      );
      assert.equal(seen.origin, `https://${process.env.TESMORA_SITE_HOST}`);
      assert.equal(seen.shim, 'undefined');
      for (const r of seen.results ?? []) assert.equal(r.answer, undefined, JSON.stringify(seen));
    } finally {
      await session.switchToFrame(null);
    }
  }));

  test('e-mail sign-up with the captcha, verification, then sign-in', shotOnFailure('2', async () => {
    // After this token is used the page waits for a click: the next check shows its overlay.
    captchaMode('interactive');
    await click('[role="tab"]', 'Sign up');
    await type('Email', EMAIL);
    await type('Password', PASSWORD);
    await type('Confirm password', PASSWORD);
    await waitText('Strong');
    await click('button[type="submit"]', 'Create account');
    await waitText('Verify your email');
    await waitText(EMAIL);
    const [verify] = mail('verify', EMAIL);
    assert.ok(verify, 'a verification mail');
    assert.equal(await follow(verify.link), 200);
    await click('button', 'Back to sign in');
    await type('Email', EMAIL);
    await type('Password', PASSWORD);
    await click('button[type="submit"]', 'Sign in');
    await onDashboard();
    assert.deepEqual(await storageKeys(), ['tesmora_user']);
    assert.match(await secret('access_token'), /^[\w-]+\.[\w-]+\.[\w-]+$/);
  }));

  test('a keyring that never answers: "Opening TesmoraVPN…" while it waits, then the sign-in screen with the note', shotOnFailure('3', async () => {
    // A session bus of its own whose Secret Service swallows every call;
    // a driver started on it starts the client there.
    const own = [];
    try {
      const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'inherit'] });
      own.push(bus);
      const address = await firstLine(bus, 'the private bus');
      const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address };
      const secrets = spawn('/usr/bin/python3', ['-I', join(here, 'silent_secrets.py')], { env, stdio: ['ignore', 'pipe', 'inherit'] });
      own.push(secrets);
      assert.equal(await firstLine(secrets, 'the silent Secret Service'), 'ready');
      const port = await freePort();
      const silentDriver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
      own.push(silentDriver);
      await waitForDriver(`http://127.0.0.1:${port}`);

      await session.close();
      session = await newSession(`http://127.0.0.1:${port}`, bin, ['--automation']);
      await session.setTimeouts({ script: WAIT_MS, pageLoad: WAIT_MS });
      await waitFor(async () => (await session.url()).startsWith('app://localhost/'), 'the start page');
      // The keyring waits off the window's thread: the bridge answers while
      // the window is still opening (a blocked thread would answer only
      // once the keyring call gave up, long after the note). The page
      // itself asks as soon as it shows the loading state and says whether
      // it still does as the answer arrives: the driver's round trips in
      // between would outlast the keyring's wait on a busy machine.
      const asked = Date.now();
      const reply = await inPage(
        session,
        `const ask = () => window.__TESMORA_IPC__.invoke('plugin:app|name', {}).then(
           (name) => done({ name, opening: document.querySelector('.app-loading') !== null }),
           (e) => done({ name: String(e) }));
         const look = () => (document.body.innerText.includes('Opening TesmoraVPN…') ? ask() : setTimeout(look, 20));
         look();`,
      );
      const shown = asked;
      assert.equal(reply.name, 'TesmoraVPN');
      assert.ok(reply.opening, `the bridge answered only after ${Date.now() - asked} ms, once the wait was over`);
      await screenshot('keyring-opening.png');
      // From the loading state straight to the sign-in screen, never an
      // empty window (the note may already be there at the first look).
      const seen = new Set(['opening']);
      await waitFor(async () => {
        const text = await visibleText();
        if (text.includes(TEXT_KEYRING_SLOW)) return true;
        seen.add(text.includes('Opening TesmoraVPN…') ? 'opening' : `other: ${JSON.stringify(text.slice(0, 80))}`);
        return false;
      }, 'the keyring note', 60_000);
      const waited = Date.now() - shown;
      assert.deepEqual([...seen], ['opening']);
      assert.equal(await session.execute(`return document.querySelector('.app-loading') === null;`), true);
      // The sign-in form, with the saved address filled in.
      assert.equal(await session.execute(`return document.querySelector('input[placeholder="Email"]')?.value ?? null;`), EMAIL);
      await screenshot('keyring-slow-sign-in.png');
      console.log(`the keyring note came ${waited} ms after the loading state was first seen`);
    } finally {
      await session.close().catch(() => {});
      for (const p of own.reverse()) p.kill();
      // The next start has the keyring that answers: the saved sign-in,
      // untouched by this one, is restored there.
      await open();
    }
  }));

  test('a restart keeps the user signed in from the keyring', shotOnFailure('4', async () => {
    await session.close();
    await open();
    await onDashboard();
    assert.deepEqual(await storageKeys(), ['tesmora_user']);
    await fromDrawer('Sign out from this device');
    await onSignIn();
    await keyringEmptied();
  }));

  test('password reset starts its cool-down', shotOnFailure('5', async () => {
    await click('button', 'Forgot password?');
    await type('Email', EMAIL);
    await click('button', 'Send reset link');
    await waitText('You can request another in');
    assert.match(await visibleText(), /Try again in (30|29|28) s/);
    assert.equal(mail('reset', EMAIL).length, 1);
    await click('button', 'Back to sign in');
  }));

  // The keyboard walk: each control that replaces its view or leaves the
  // page hands the focus to the new view's heading or first field (never
  // to the page body), a cancelled check says so, and the deletion dialog
  // keeps a wrong password's refusal and the focus in itself.
  test('by keyboard: the sign-in views, a cancelled check and a wrong password in the deletion dialog', shotOnFailure('5k', async () => {
    /** The focused element: its label (aria-label, else text) and the element's own tag. */
    const focused = () =>
      session.execute(
        `const a = document.activeElement;
         if (!a || a === document.body) return { label: 'the page body', tag: 'BODY' };
         const named = a.labels && a.labels.length > 0 ? a.labels[0].textContent.trim() : '';
         return { label: a.getAttribute('aria-label') || named || a.textContent.trim(), tag: a.tagName,
                  inDialog: !!a.closest('[role="dialog"], [role="alertdialog"]') };`,
      );
    const focusOn = (label) => waitFor(async () => (await focused()).label === label, `the focus on "${label}"`);
    /** Reaches the control as Tab would (its ring shows), then presses Enter. */
    const pressOn = async (css, text) => {
      await session.execute(`arguments[0].focus({ focusVisible: true });`, [{ 'element-6066-11e4-a52e-4f735466cecf': await el(css, text) }]);
      await session.press(KEYS.enter);
    };
    await onSignIn();
    await pressOn('button', 'Forgot password?');
    await focusOn('Reset your password');
    await pressOn('button', 'Back to sign in');
    await focusOn('Email');

    // Sign-up with the check waiting for a click: Escape cancels it, and the form says so.
    const second = 'e2e.keyboard@example.org';
    await pressOn('[role="tab"]', 'Sign up');
    await type('Email', second);
    await type('Password', PASSWORD);
    await type('Confirm password', PASSWORD);
    await pressOn('button[type="submit"]', 'Create account');
    await el('[role="dialog"][aria-modal="true"] iframe', undefined, 'the check in its overlay');
    await session.press(KEYS.escape);
    await waitText('Security check cancelled.');
    assert.ok(!(await visibleText()).includes('Something went wrong'), 'no generic failure');
    await screenshot('keyboard-check-cancelled.png');
    await pressOn('button[type="submit"]', 'Create account');
    const frame = await el('[role="dialog"] iframe', undefined, 'the check again');
    await session.switchToFrame(frame);
    try {
      await session.click(await waitFor(() => session.find('#verify-human'), 'the challenge'));
    } finally {
      await session.switchToFrame(null);
    }
    await focusOn('Verify your email');
    await screenshot('keyboard-verify.png');
    await pressOn('button', 'Resend verification email');
    await waitText(`A new verification link was sent to ${second}.`);
    await focusOn('Resend verification email');
    await pressOn('button', 'Back to sign in');
    await focusOn('Email');

    // The deletion dialog: a wrong password is refused in its own words, as an error, with Enter, and the focus stays on the field.
    await type('Email', EMAIL);
    await type('Password', PASSWORD);
    await session.press(KEYS.enter);
    await onDashboard();
    await fromDrawer('Account');
    await pressOn('button', 'Delete account');
    await focusOn('Password');
    await session.type(await el('#account-delete-password'), 'not-the-password');
    await session.press(KEYS.enter);
    await waitText('Incorrect password.');
    assert.ok(!(await visibleText()).includes('Incorrect email or password'), 'no word of an e-mail the dialog never asked for');
    const look = await session.execute(
      `const err = document.querySelector('.dialog-card .error-text');
       const prose = document.querySelector('.dialog-card p:not(.error-text)');
       return { error: getComputedStyle(err).color, prose: getComputedStyle(prose).color, described: document.getElementById('account-delete-password').getAttribute('aria-describedby') === err.id };`,
    );
    assert.notEqual(look.error, look.prose, 'the refusal is drawn as an error, not as the grey prose');
    assert.ok(look.described, 'the field is described by the refusal');
    await focusOn('Password');
    assert.equal((await focused()).inDialog, true, 'the focus stays in the dialog');
    await screenshot('keyboard-delete-wrong-password.png');
    await session.press(KEYS.escape);
    await click('button', 'Back');
    await fromDrawer('Sign out from this device');
    await onSignIn();
  }));

  let accountId = '';

  test('anonymous account: the check shows its overlay, the Account ID is revealed, then Continue', shotOnFailure('6', async () => {
    await click('[role="tab"]', 'Sign up');
    await click('button', 'Skip email — create anonymous account');
    await click('button[type="submit"]', 'Create anonymous account');
    await waitText('Complete the security check to continue.');
    const frame = await el('[role="dialog"] iframe', undefined, 'the captcha frame in its overlay');
    // It says what to do, has the focus, and Tab never reaches the page behind it.
    const overlay = await el('[role="dialog"][aria-modal="true"]');
    assert.equal(await session.computedLabel(overlay), 'Complete the security check to continue.');
    assert.equal(
      await session.execute(`return document.activeElement.getAttribute('role');`),
      'dialog',
      'the focus in the overlay',
    );
    assert.match(await visibleText(), /Click “Verify you are human” below\./);
    for (let i = 0; i < 4; i += 1) {
      await session.press(KEYS.tab);
      const where = await session.execute(`return !!document.activeElement.closest('[role="dialog"]');`);
      assert.equal(where, true, `Tab ${i + 1} stays in the overlay`);
    }
    await screenshot('captcha-overlay.png');
    captchaMode('auto');
    await session.switchToFrame(frame);
    try {
      await session.click(await waitFor(() => session.find('#verify-human'), 'the challenge'));
    } finally {
      await session.switchToFrame(null);
    }
    await waitText('Your Account ID');
    accountId = await session.text(await el('.account-id-display'));
    assert.match(accountId, /^\d{4}-\d{4}-\d{4}-\d{4}$/);
    await screenshot('account-id-reveal.png');
    await click('button', 'Continue');
    await onDashboard();
    await fromDrawer('Account');
    await waitText(accountId);
    await screenshot('account.png');
    await click('button', 'Back');
    await fromDrawer('Sign out from this device');
    await onSignIn();
  }));

  test('sign-in with the Account ID, then delete the account', shotOnFailure('7', async () => {
    // The sign-out landed on Sign in, the way in kept: the Account ID form.
    assert.equal(await session.execute(`return document.querySelector('[role="tab"][aria-selected="true"]').textContent;`), 'Sign in');
    await type('Account ID', accountId);
    await click('button[type="submit"]', 'Sign in');
    await onDashboard();
    await fromDrawer('Account');
    await click('button', 'Delete account');
    await waitText('Complete the security check to confirm.');
    await screenshot('delete-account-dialog.png');
    await click('button', 'Delete account permanently');
    await onSignIn();
    await keyringEmptied();
    // the form is still in Account ID mode
    await type('Account ID', accountId);
    await click('button[type="submit"]', 'Sign in');
    await waitText('Account ID not found.');
  }));
});

// Keep the service's own log beside the screenshots for a failed run.
after(() => {
  try {
    appendFileSync(join(artifacts, 'service-requests.jsonl'), readFileSync(join(state, 'requests.jsonl')));
  } catch {
    // nothing logged
  }
});
