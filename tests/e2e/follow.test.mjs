// What Home says when the tunnel, the network or the account changes under
// a running session, in run-repair-test.sh's scene: WireGuard's UDP dropped
// on an unchanged network is told as a stall within seconds, not as a
// network change after three minutes; an uplink that comes back while the
// watcher's last tries run still gets its try, and the heading never steps
// back; and the account deleted while connected ends on Sign in with the
// internet open.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { ask, CONNECT_WAIT_MS, link } from './repair_scene.mjs';
import { clickElement, findElement, openDrawerRow, openWindow, saveWindowShot, signUpAnonymously, waitFor } from './webdriver.mjs';

const bin = process.env.TESMORA_BIN;
const state = process.env.TESMORA_SERVICE_STATE;
const artifacts = process.env.TESMORA_ARTIFACTS;
const MOVED = 'The network changed. The VPN will reconnect on its own.';
const STALLED = 'This network may be blocking VPN connections. The VPN keeps trying to reconnect.';
const GAVE_UP = "couldn't follow it";
// 20 s of sending with nothing back, one probe of two seconds, a poll
// every 1.5 s: well inside a minute even on a loaded machine. The root
// side's own rule would take 180 s.
const STALL_SHOWN_MS = 75_000;
// Soft rebinds for 18 s, a release, rebuilds for at least 120 s.
const EPISODE_MS = 600_000;

const requests = () =>
  existsSync(join(state, 'requests.jsonl'))
    ? readFileSync(join(state, 'requests.jsonl'), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    : [];

describe('what Home says when things change under the session', () => {
  let driver;
  let session;
  const click = (css, text) => clickElement(session, css, text);
  const visibleText = () => session.execute('return document.body.innerText;');
  const onScreen = async (text) => (await visibleText()).includes(text);
  const screenshot = (name) => saveWindowShot(session, join(artifacts, name));
  const shown = async (failure) => {
    const text = await visibleText().catch(() => '?');
    failure.message += `\nHome showed: ${String(text).replace(/\s+/g, ' ').slice(0, 600)}`;
    throw failure;
  };
  const statusBody = () => session.execute(`const b = document.querySelector('.home-status-body'); return b ? b.textContent : '';`);
  const secured = () =>
    waitFor(async () => (await onScreen('CONNECTION SECURED')) && !(await onScreen('Reconnecting…')), '"CONNECTION SECURED"', CONNECT_WAIT_MS).catch(shown);

  before(async () => {
    assert.ok(bin && state && artifacts, 'run through run-repair-test.sh');
    ({ driver, session } = await openWindow(bin));
  });
  after(async () => {
    await session?.close().catch(() => {});
    driver?.kill();
  });

  test('sign up and connect over UDP', async () => {
    await signUpAnonymously(session);
    await click('button.hero-circle', 'Connect');
    await secured();
    assert.ok(link(), 'tesmora0 is up');
  });

  test('UDP dropped mid-session on the same uplink: the stalled words within seconds, never "The network changed", secured again once traffic passes', async (t) => {
    await ask('block-udp');
    const start = Date.now();
    const bodies = new Set();
    try {
      await waitFor(
        async () => {
          const body = await statusBody();
          if (body) bodies.add(body);
          return (await onScreen('Reconnecting…')) && !(await onScreen('CONNECTION SECURED')) && body === STALLED;
        },
        'the stalled words on Home',
        STALL_SHOWN_MS,
      ).catch(shown);
      t.diagnostic(`Home said the tunnel passes nothing ${Math.round((Date.now() - start) / 1000)} s after UDP was dropped`);
      await screenshot('e2e-follow-stalled.png');
      assert.ok(link(), 'the tunnel and its kill switch stay');
    } finally {
      await ask('unblock-udp');
    }
    await waitFor(
      async () => {
        const body = await statusBody();
        if (body) bodies.add(body);
        return (await onScreen('CONNECTION SECURED')) && !(await onScreen('Reconnecting…'));
      },
      '"CONNECTION SECURED" again',
      CONNECT_WAIT_MS,
    ).catch(shown);
    assert.ok(!bodies.has(MOVED), `"${MOVED}" was said though no network changed`);
    await screenshot('e2e-follow-stall-over.png');
  });

  test('the uplink comes back while the last tries run: it gets its try, no give-up, the heading never steps back', async (t) => {
    await ask('cut-uplink');
    const start = Date.now();
    const seen = [];
    let attempts = 0;
    let up = true;
    let back = 0;
    // Watch every 200 ms: the headings said, and each try of the watcher (the link coming and going).
    await waitFor(
      async () => {
        const body = await statusBody();
        if (body && seen[seen.length - 1] !== body) seen.push(body);
        const now = link();
        if (up && !now) attempts += 1;
        // Back while a try on the cut network runs, once the tries are many and the give-up is near.
        if (!back && now && !up && Date.now() - start >= 95_000) {
          await ask('uplink-back');
          back = Date.now();
          t.diagnostic(`the uplink came back ${Math.round((back - start) / 1000)} s after the cut, after ${attempts - 1} failed tries`);
        }
        up = now;
        if (await onScreen(GAVE_UP)) throw new Error(`the client gave up ${Math.round((Date.now() - start) / 1000)} s after the cut`);
        return back !== 0 && (await onScreen('CONNECTION SECURED')) && !(await onScreen('Reconnecting…'));
      },
      'the session back on the returned uplink',
      EPISODE_MS,
    ).catch(async (failure) => {
      await screenshot('e2e-follow-late-return-failed.png').catch(() => {});
      failure.message += `\nheadings: ${JSON.stringify(seen)}`;
      return shown(failure);
    });
    t.diagnostic(`secured again ${Math.round((Date.now() - back) / 1000)} s after the uplink came back; headings: ${JSON.stringify(seen)}`);
    const firstStalled = seen.indexOf(STALLED);
    if (firstStalled >= 0) assert.ok(!seen.slice(firstStalled).includes(MOVED), `the heading stepped back: ${JSON.stringify(seen)}`);
    await screenshot('e2e-follow-late-return.png');
  });

  test('the account deleted while connected: Sign in says it was deleted, no tunnel, the internet open', async () => {
    assert.ok(link(), 'connected');
    await openDrawerRow(session, 'Account');
    await click('button', 'Delete account');
    await findElement(session, '[role="alertdialog"]', undefined, 'the confirmation');
    await click('button', 'Delete account permanently');
    await waitFor(async () => await onScreen('Your account was deleted.'), 'the word on Sign in', CONNECT_WAIT_MS).catch(shown);
    await screenshot('e2e-follow-account-deleted.png');
    assert.ok(await session.execute(`return !!document.querySelector('[role="tab"][aria-selected="true"]');`), 'on the sign-in screen');
    assert.ok(!link(), 'no tunnel');
    assert.equal((await ask('open')).yes, 1, 'no kill switch and the internet reachable');
    const deletes = requests().filter((r) => r.method === 'DELETE' && r.path === '/api/v1/auth/account');
    assert.equal(deletes.length, 1, 'one deletion sent');
    assert.ok(!/^10\.0\.0\./.test(deletes[0].client), `the deletion went over the normal internet, not the tunnel (${deletes[0].client})`);
  });
});
