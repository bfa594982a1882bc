// The window closed while connected and opened again (run-reopen-test.sh
// sets the scene): the tunnel the first window brought up is this user's
// session, taken over without a password prompt, still carrying the
// traffic, followed through a network change, and ended by Disconnect as
// any other; a tunnel whose engine died
// meanwhile is what a crash leaves, offered to Restore internet.
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { clickElement, openWindow, saveWindowShot, signUpAnonymously, WAIT_MS, waitFor } from './webdriver.mjs';
import { ask, CONNECT_WAIT_MS, link, pkexecCalls } from './repair_scene.mjs';

const bin = process.env.TESMORA_BIN;
const state = process.env.TESMORA_SERVICE_STATE;
const artifacts = process.env.TESMORA_ARTIFACTS;
const echoHost = process.env.TESMORA_ECHO_HOST;
// The client behind a shell that writes its exit status to EXIT_FILE.
const recordedBin = process.env.TESMORA_RECORDED_BIN;
const EXIT_FILE = join(process.env.HOME, 'client-exit');
// The harness's pkexec stand-in acts as a dismissed prompt while this file exists.
const DISMISS = '/run/tesmora-test/standin/pkexec.dismiss';
const BANNER = 'Your internet is blocked by leftover TesmoraVPN network settings.';

const requests = () =>
  existsSync(join(state, 'requests.jsonl'))
    ? readFileSync(join(state, 'requests.jsonl'), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    : [];
const echo = () => execFileSync('curl', ['-fsS', '--max-time', '10', `https://${echoHost}/`], { encoding: 'utf8' }).trim();
/**
 * Whether the client this test started under WebKitWebDriver (pid ROOT)
 * still runs: a live process named tesmoravpn among its descendants. Found
 * by its ancestry, never by user or name alone, as other runs on the machine
 * may have clients of their own.
 */
const clientRunning = (root) => {
  const procs = new Map();
  for (const pid of readdirSync('/proc').filter((n) => /^[0-9]+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      procs.set(Number(pid), { comm, state: rest[0], ppid: Number(rest[1]) });
    } catch {
      // Gone meanwhile.
    }
  }
  const descends = (pid) => {
    for (let p = procs.get(pid)?.ppid, hops = 0; p && hops < 64; p = procs.get(p)?.ppid, hops += 1) {
      if (p === root) return true;
    }
    return false;
  };
  return [...procs].some(([pid, p]) => p.comm === 'tesmoravpn' && p.state !== 'Z' && descends(pid));
};

/** Asks run-reopen-test.sh for what only root does here and waits until it is done. */
const askDone = async (want) => assert.ok('ok' in (await ask(want, 2 * WAIT_MS)), `"${want}" was done`);

describe('the window opened again while connected', () => {
  let driver;
  let session;

  const visibleText = () => session.execute('return document.body.innerText;');
  const onScreen = async (text) => (await visibleText()).includes(text);
  const waitText = (text, timeoutMs = WAIT_MS) => waitFor(() => onScreen(text), `"${text}" on screen`, timeoutMs);
  const click = (css, text) => clickElement(session, css, text);
  const screenshot = (name) => saveWindowShot(session, join(artifacts, name));
  const statusText = () => session.execute(`const m = document.querySelector('.status-msg'); return m ? m.textContent : '';`);

  const open = async (client = bin) => {
    ({ driver, session } = await openWindow(client));
  };
  /** Closes the window as its user would; the process ends with it and sends nothing. */
  const close = async () => {
    await session.closeWindow().catch(() => {});
    await waitFor(() => !clientRunning(driver.pid), 'the client to end with its window');
    await session.close().catch(() => {});
    driver.kill();
    session = undefined;
  };
  const connect = async () => {
    await click('button.hero-circle', 'Connect');
    const done = await waitFor(
      async () => ((await onScreen('CONNECTION SECURED')) ? 'up' : (await statusText()) || null),
      'the attempt to end',
      CONNECT_WAIT_MS,
    );
    assert.equal(done, 'up');
    await waitText('Protected');
    assert.ok(link(), 'tesmora0 is up');
  };

  /** Runs a test's steps; a failure leaves the window's picture and text beside the screenshots. */
  const keepingTheWindow = (name, steps) => async () => {
    try {
      await steps();
    } catch (failure) {
      if (session) {
        await screenshot(`e2e-reopen-failed-${name}.png`).catch(() => {});
        writeFileSync(join(artifacts, `e2e-reopen-failed-${name}.txt`), String(await visibleText().catch((e) => e.message)));
      }
      throw failure;
    }
  };

  after(async () => {
    rmSync(DISMISS, { force: true });
    await session?.close().catch(() => {});
    driver?.kill();
  });

  test('connect, close the window: the tunnel stays up and carries the traffic', keepingTheWindow('connect', async () => {
    assert.ok(bin && state && artifacts && echoHost, 'run through run-reopen-test.sh');
    await open();
    await signUpAnonymously(session);
    await connect();
    await close();
    assert.ok(link(), 'closing the window leaves the tunnel up');
    assert.match(echo(), /^10\.0\.0\.\d+$/);
  }));

  test('opened again: "Protected" at once, no password prompt, live statistics, traffic still in the tunnel, the watcher following', keepingTheWindow('reopen', async () => {
    const prompts = pkexecCalls();
    const peer = JSON.parse(readFileSync(join(process.env.HOME, '.tesmoravpn', 'last-config.json'), 'utf8')).peer_id.trim();
    assert.ok(recordedBin, 'run through run-reopen-test.sh');
    rmSync(EXIT_FILE, { force: true });
    await open(recordedBin);
    await waitText('CONNECTION SECURED');
    await waitText('Protected');
    assert.equal(await onScreen(BANNER), false, 'no Restore internet banner');
    assert.equal(await onScreen('Not connected'), false);
    // The statistics poll follows the session taken over.
    await waitFor(
      () => session.execute(`return [...document.querySelectorAll('.live-stats-row strong')].every((e) => /\\d/.test(e.textContent))
        && document.querySelectorAll('.live-stats-row strong').length === 3;`),
      'the live statistics',
    );
    assert.match(echo(), /^10\.0\.0\.\d+$/, 'the service sees the tunnel address');
    assert.ok(link());
    assert.equal(pkexecCalls(), prompts, 'no password prompt at start-up');
    await screenshot('e2e-reopen-protected.png');

    // The watcher follows the session taken over: the network goes away
    // under it and comes back, and the tunnel is rebuilt without a click.
    await askDone('down');
    try {
      await waitFor(async () => (await onScreen('Reconnecting…')) && !(await onScreen('CONNECTION SECURED')), '"Reconnecting…" on Home');
    } finally {
      await askDone('up');
    }
    await waitFor(
      async () => (await onScreen('Protected')) && (await onScreen('CONNECTION SECURED')) && !(await onScreen('Reconnecting…')),
      '"Protected" again',
      CONNECT_WAIT_MS,
    );
    // A connection tried while the keys renew waits out its retransmissions: asked again until answered.
    assert.match(await waitFor(echo, 'traffic through the tunnel again', CONNECT_WAIT_MS), /^10\.0\.0\.\d+$/);
    assert.equal(pkexecCalls(), prompts, 'followed without a password prompt');
    await screenshot('e2e-reopen-followed.png');

    // Closed while taken over, the watcher following: the process ends with
    // status 0, not a crash, whatever the watcher was doing; the tunnel stays
    // for the next start, which takes it over again.
    await close();
    const status = await waitFor(() => existsSync(EXIT_FILE) && readFileSync(EXIT_FILE, 'utf8').trim(), 'the client\'s exit status');
    assert.equal(status, '0', `the client ended with status ${status}`);
    assert.ok(link(), 'closing the window leaves the tunnel up');
    await open();
    await waitText('Protected');
    assert.equal(pkexecCalls(), prompts, 'taken over again without a password prompt');

    // Disconnect ends the session taken over like any other: the peer goes
    // at the service and the machine is as before the connect.
    await click('button.hero-circle', 'Disconnect');
    await waitText('Not connected', CONNECT_WAIT_MS);
    await waitFor(() => !link(), 'tesmora0 to go');
    assert.ok(
      requests().some((r) => r.method === 'DELETE' && r.path === `/api/v1/wg/peers/${peer}`),
      `the session's peer ${peer} was deleted`,
    );
    await askDone('left-clean');
    await screenshot('e2e-reopen-disconnected.png');
  }));

  test('an engine that died while the window was closed is leftovers: the Restore internet banner', keepingTheWindow('crash', async () => {
    await connect();
    await close();
    await askDone('kill-engine');
    const prompts = pkexecCalls();
    writeFileSync(DISMISS, '');
    try {
      await open();
      await waitText(BANNER);
      await waitText('Not connected');
      assert.ok(pkexecCalls() > prompts, 'the leftovers were offered to the password prompt');
      await screenshot('e2e-reopen-crash-banner.png');
    } finally {
      rmSync(DISMISS, { force: true });
    }
    await click('.killswitch-banner button.btn-outline', 'Restore internet');
    await waitFor(async () => !(await onScreen(BANNER)), 'the banner to go');
    await screenshot('e2e-reopen-restored.png');
  }));
});
