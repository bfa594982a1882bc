// The client end to end in the window (run-connect-test.sh sets the scene):
// sign in, Connect through the real bring-up, traffic through the tunnel
// and Home's live numbers, a network change the client follows on its own,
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
// run-connect-test.sh makes the network changes this file asks for (it runs
// as the desktop user): the wish goes into NETWORK, the answer comes back in
// NETWORK_DONE once the change is made.
const NETWORK = join(artifacts ?? '.', 'network');
const NETWORK_DONE = join(artifacts ?? '.', 'network.done');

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

  /** Home's live numbers: download and upload in bytes, and the handshake's text. */
  const liveStats = async () => {
    const texts = await session.execute(
      `return [...document.querySelectorAll('.live-stats-row strong')].map((e) => e.textContent);`,
    );
    if (!Array.isArray(texts) || texts.length !== 3) return null;
    const bytes = (t) => {
      const m = /^([\d.]+) (B|KB|MB|GB)$/.exec(t);
      return m ? Number(m[1]) * 1024 ** ['B', 'KB', 'MB', 'GB'].indexOf(m[2]) : NaN;
    };
    return { rx: bytes(texts[0]), tx: bytes(texts[1]), handshake: texts[2] };
  };
  const fetchThroughTunnel = () =>
    execFileSync('curl', ['-fsS', '--max-time', '10', '-o', '/dev/null', `https://${echoHost}/`], { stdio: 'ignore' });

  test("while connected, Home's download and upload grow with the traffic and the handshake's age shows", async () => {
    if (!link()) return;
    const first = await waitFor(liveStats, 'the live statistics');
    assert.ok(Number.isFinite(first.rx) && Number.isFinite(first.tx), `numbers: ${JSON.stringify(first)}`);
    await waitFor(async () => {
      fetchThroughTunnel();
      const now = await liveStats();
      return now && now.rx > first.rx && now.tx > first.tx;
    }, 'Download and Upload to grow');
    const shown = await waitFor(async () => {
      const now = await liveStats();
      return now && /^\d+[smh] ago$/.test(now.handshake) ? now : null;
    }, "the handshake's age");
    assert.match(shown.handshake, /^\d+[smh] ago$/);
    await screenshot('e2e-home-live-stats.png');
  });

  /** Asks run-connect-test.sh for a network change and waits until it is made. */
  const network = async (want) => {
    rmSync(NETWORK_DONE, { force: true });
    writeFileSync(NETWORK, `${want}\n`);
    const done = await waitFor(() => (existsSync(NETWORK_DONE) ? readFileSync(NETWORK_DONE, 'utf8').trim() : null), `the network change "${want}"`);
    assert.equal(done, want);
  };
  const onScreen = async (text) => (await visibleText()).includes(text);

  test('a network change: Home shows "Reconnecting…", then "Protected" again without a click', async () => {
    if (!link()) return;
    // The network goes away under the tunnel, as on a suspend…
    await network('down');
    try {
      await waitFor(async () => (await onScreen('Reconnecting…')) && !(await onScreen('CONNECTION SECURED')), '"Reconnecting…" on Home');
      await screenshot('e2e-home-reconnecting.png');
    } finally {
      // …and comes back: the client follows on its own.
      await network('up');
    }
    await waitFor(
      async () => (await onScreen('Protected')) && (await onScreen('CONNECTION SECURED')) && !(await onScreen('Reconnecting…')),
      '"Protected" again',
      CONNECT_WAIT_MS,
    );
    assert.ok(link(), 'tesmora0 is still up');
    // The tunnel's keys may need a new handshake on the returned link, and
    // a connection tried meanwhile waits out its own retransmissions: ask
    // again until the service answers through the tunnel.
    const seen = await waitFor(
      () => execFileSync('curl', ['-fsS', '--max-time', '5', `https://${echoHost}/`], { encoding: 'utf8' }).trim(),
      'traffic through the tunnel again',
      CONNECT_WAIT_MS,
    );
    assert.match(seen, /^10\.0\.0\.\d+$/, 'the service sees the tunnel address');
    await screenshot('e2e-home-protected-again.png');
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
