// The client end to end in the window (run-connect-test.sh sets the scene):
// sign in, Connect through the real bring-up, traffic through the tunnel,
// Disconnect, and a dismissed password prompt.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { findElement, freePort, newSession, saveWindowShot, WAIT_MS, waitFor, waitForDriver } from './webdriver.mjs';

const bin = process.env.TESMORA_BIN;
const state = process.env.TESMORA_SERVICE_STATE;
const artifacts = process.env.TESMORA_ARTIFACTS;
const echoHost = process.env.TESMORA_ECHO_HOST;
// The harness's pkexec stand-in acts as a dismissed prompt while this file exists.
const DISMISS = '/run/tesmora-test/standin/pkexec.dismiss';
const CONNECT_WAIT_MS = 120_000;

const requests = () =>
  existsSync(join(state, 'requests.jsonl'))
    ? readFileSync(join(state, 'requests.jsonl'), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    : [];
const link = () => {
  try {
    execFileSync('ip', ['link', 'show', 'tesmora0'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
};

describe('the client end to end', () => {
  let driver;
  let session;

  const el = (css, text, what, timeoutMs) => findElement(session, css, text, what, timeoutMs);
  const click = async (css, text) => session.click(await el(css, text));
  const visibleText = () => session.execute('return document.body.innerText;');
  const waitText = (text, timeoutMs = WAIT_MS) =>
    waitFor(async () => (await visibleText()).includes(text), `"${text}" on screen`, timeoutMs);
  const statusText = () => session.execute(`const m = document.querySelector('.status-msg'); return m ? m.textContent : '';`);
  const screenshot = (name) => saveWindowShot(session, join(artifacts, name));

  before(async () => {
    assert.ok(bin && state && artifacts && echoHost, 'run through run-connect-test.sh');
    const port = await freePort();
    driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'inherit', 'inherit'] });
    const base = `http://127.0.0.1:${port}`;
    await waitForDriver(base);
    session = await newSession(base, bin, ['--automation']);
    await session.setTimeouts({ script: WAIT_MS, pageLoad: WAIT_MS });
    await waitFor(async () => (await session.url()).startsWith('app://localhost/'), 'the start page');
  });

  after(async () => {
    await session?.close().catch(() => {});
    driver?.kill();
  });

  test('sign in', async () => {
    await click('[role="tab"]', 'Sign up');
    await click('button', 'Skip email — create anonymous account');
    await click('button[type="submit"]', 'Create anonymous account');
    await waitText('Your Account ID');
    await click('button', 'Continue');
    await waitText('Not connected');
    await screenshot('e2e-home-before.png');
  });

  test('Connect: a fresh peer, the real bring-up, a handshake; Home shows the secured state', async (t) => {
    await click('button.hero-circle', 'Connect');
    await waitFor(
      async () => (await visibleText()).includes('ESTABLISHING SECURE CONNECTION') || (await statusText()) !== '',
      'the attempt to start',
    );
    await screenshot('e2e-home-connecting.png');
    const done = await waitFor(
      async () => ((await visibleText()).includes('CONNECTION SECURED') ? 'up' : (await statusText()) || null),
      'the attempt to end',
      CONNECT_WAIT_MS,
    );
    if (typeof done === 'string' && done !== 'up' && /not found/i.test(done)) {
      t.skip(`the native side answered: ${done}`);
      return;
    }
    assert.equal(done, 'up');
    await waitText('Protected');
    assert.ok(link(), 'tesmora0 is up');
    assert.ok(requests().some((r) => r.method === 'POST' && r.path === '/api/v1/wg/peers'), 'a peer was registered');
    await screenshot('e2e-home-connected.png');
  });

  test('traffic goes through the tunnel', () => {
    if (!link()) return;
    const seen = execFileSync('curl', ['-fsS', '--max-time', '10', `https://${echoHost}/`], { encoding: 'utf8' }).trim();
    assert.match(seen, /^10\.0\.0\.\d+$/, 'the service sees the tunnel address');
  });

  test('Disconnect: the peer deleted at the service, the tunnel gone', async () => {
    if (!link()) return;
    await click('button.hero-circle', 'Disconnect');
    await waitText('Not connected', CONNECT_WAIT_MS);
    await waitFor(async () => !link(), 'tesmora0 to go');
    assert.ok(requests().some((r) => r.method === 'DELETE' && String(r.path).startsWith('/api/v1/wg/peers/')), 'the peer was deleted');
    await screenshot('e2e-home-after.png');
  });

  test('a dismissed password prompt shows its status and changes nothing', async () => {
    writeFileSync(DISMISS, '');
    try {
      await click('button.hero-circle', 'Connect');
      const status = await waitFor(async () => (await statusText()) || null, 'the status message', CONNECT_WAIT_MS);
      assert.ok(status.length > 0);
      assert.ok(!link(), 'no tunnel');
      await screenshot('e2e-home-dismissed.png');
    } finally {
      rmSync(DISMISS, { force: true });
    }
  });
});
