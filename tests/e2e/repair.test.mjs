// The session's repairs in the real window (run-repair-test.sh sets the
// scene and answers the asks only root can do): the service drops the
// session's peer and the client swaps a new one in without a prompt; the
// network starts dropping WireGuard and Switch to Stealth moves the session
// onto our wstunnel in place; a network that drops WireGuard from the
// start shows the blocked-network card during the attempt; and a network
// with no way to the server ends, after the watcher's tries, blocked with
// the Restore internet banner.
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { ask, BLOCKED_TEXT, CONNECT_WAIT_MS, HOLD, link, pkexecCalls, tunnelAddress } from './repair_scene.mjs';
import { clickElement, findElement, openWindow, saveWindowShot, signUpAnonymously, WAIT_MS, waitFor } from './webdriver.mjs';

const bin = process.env.TESMORA_BIN;
const state = process.env.TESMORA_SERVICE_STATE;
const artifacts = process.env.TESMORA_ARTIFACTS;
const echoHost = process.env.TESMORA_ECHO_HOST;
// The card needs the handshake to go stale (180 s) and then 10 s without
// anything received; the rest is room for a loaded machine.
const STALE_CARD_WAIT_MS = 300_000;
const GAVE_UP_TEXT = "The network changed and the VPN couldn't follow it. Click Restore internet, then connect again.";
const RESTORED_TEXT = "The network changed and the VPN couldn't follow it. Your internet is no longer blocked: connect again when you are ready.";
// 18 s of soft rebinds, then four failed rebuilds over at least 120 s; the
// rest is room for a loaded machine.
const GIVE_UP_WAIT_MS = 600_000;

const requests = () =>
  existsSync(join(state, 'requests.jsonl'))
    ? readFileSync(join(state, 'requests.jsonl'), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    : [];
const registrations = () => requests().filter((r) => r.method === 'POST' && r.path === '/api/v1/wg/peers').length;
describe('the session repaired in the window', () => {
  let driver;
  let session;

  const el = (css, text, what, timeoutMs) => findElement(session, css, text, what, timeoutMs);
  const click = (css, text) => clickElement(session, css, text);
  const visibleText = () => session.execute('return document.body.innerText;');
  const onScreen = async (text) => (await visibleText()).includes(text);
  const chip = () => session.execute(`const c = document.querySelector('.transport-chip'); return c ? c.textContent : '';`);
  const screenshot = (name) => saveWindowShot(session, join(artifacts, name));
  /** What Home showed, for a failed wait's message. */
  const shown = async (failure) => {
    const text = await visibleText().catch(() => '?');
    failure.message += `\nHome showed: ${String(text).replace(/\s+/g, ' ').slice(0, 600)}`;
    throw failure;
  };
  const protectedOver = (transport) =>
    waitFor(
      async () =>
        (await onScreen('Protected')) &&
        (await onScreen('CONNECTION SECURED')) &&
        !(await onScreen('Reconnecting…')) &&
        (await chip()) === transport,
      `"Protected" over ${transport}`,
      CONNECT_WAIT_MS,
    ).catch(shown);
  /** The card with its Switch to Stealth button. */
  const blockedCard = (timeoutMs) =>
    waitFor(
      () =>
        session.execute(
          `const c = document.querySelector('.blocked-network-card');
           return !!c && c.textContent.includes(arguments[0])
             && [...c.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Switch to Stealth');`,
          [BLOCKED_TEXT],
        ),
      'the blocked-network card with "Switch to Stealth"',
      timeoutMs,
    ).catch(shown);

  before(async () => {
    assert.ok(bin && state && artifacts && echoHost, 'run through run-repair-test.sh');
    ({ driver, session } = await openWindow(bin));
  });

  after(async () => {
    rmSync(HOLD, { force: true });
    await session?.close().catch(() => {});
    driver?.kill();
  });

  test('sign in and connect over UDP', async () => {
    await signUpAnonymously(session);
    await click('button.hero-circle', 'Connect');
    await protectedOver('Direct UDP');
    assert.ok(link(), 'tesmora0 is up');
  });

  async function waitText(text, timeoutMs = WAIT_MS) {
    await waitFor(() => onScreen(text), `"${text}" on screen`, timeoutMs);
  }

  test('the service removes the peer: Home shows the repair, a new peer is swapped in without a prompt, the kill switch stays up', async () => {
    assert.ok(link(), 'connected');
    const before = { address: await tunnelAddress(), registrations: registrations(), prompts: pkexecCalls() };
    await ask('reset-counters');
    await ask('ks-watch');
    let ks;
    try {
      await ask('drop-peers');
      await waitFor(async () => (await onScreen('Reconnecting…')) && !(await onScreen('CONNECTION SECURED')), '"Reconnecting…" on Home').catch(shown);
      await screenshot('e2e-repair-reconnecting.png');
      await protectedOver('Direct UDP');
    } finally {
      ks = await ask('ks-report');
    }
    // Read before any traffic of ours: what the repair itself sent outside.
    const outside = await ask('counters');
    assert.equal(ks.failures, 0, `the kill switch was missing ${ks.failures} of ${ks.checks} times during the repair`);
    assert.ok(ks.checks > 0, 'the kill switch was watched');
    assert.equal(pkexecCalls(), before.prompts, 'no password prompt');
    assert.ok(registrations() > before.registrations, 'a new peer was registered');
    assert.ok(outside.api > 0, "the repair reached the service outside the tunnel, through the exception");
    assert.equal(outside.leak, 0, 'nothing else left outside the tunnel');
    assert.equal(outside.recovery_accepts, 0, 'the exception is closed');
    assert.ok(link(), 'tesmora0 stayed');
    await ask('dump');
    const address = await tunnelAddress();
    assert.notEqual(address, before.address, "the service sees the new peer's address");
    await screenshot('e2e-repair-protected.png');
  });

  test('the network starts dropping WireGuard: the card, Switch to Stealth moves the session in place', async (t) => {
    assert.ok(link(), 'connected');
    const prompts = pkexecCalls();
    await ask('ks-watch');
    let ks;
    try {
      await ask('block-udp');
      const start = Date.now();
      await blockedCard(STALE_CARD_WAIT_MS);
      t.diagnostic(`the card showed ${Math.round((Date.now() - start) / 1000)} s after WireGuard was blocked`);
      await screenshot('e2e-blocked-connected.png');
      await click('.blocked-network-card button', 'Switch to Stealth');
      await protectedOver('Stealth');
    } finally {
      ks = await ask('ks-report');
    }
    assert.equal(ks.failures, 0, `the kill switch was missing ${ks.failures} of ${ks.checks} times during the switch`);
    assert.equal(pkexecCalls(), prompts, 'no password prompt');
    assert.ok(!(await onScreen(BLOCKED_TEXT)), 'the card is gone');
    await ask('reset-counters');
    assert.match(await tunnelAddress(), /^10\.0\.0\.\d+$/);
    const seen = await ask('counters');
    assert.equal(seen.udp, 0, 'no WireGuard UDP to the server any more');
    assert.ok(seen.stealth > 0, "the tunnel's traffic goes to the stealth port");
    assert.equal(seen.leak, 0, 'nothing else left outside the tunnel');
    await screenshot('e2e-stealth-protected.png');
  });

  test('Disconnect', async () => {
    await click('button.hero-circle', 'Disconnect');
    await waitText('Not connected', CONNECT_WAIT_MS);
    await waitFor(async () => !link(), 'tesmora0 to go');
  });

  test('a network that drops WireGuard from the start: the card during the attempt, Switch to Stealth connects over Stealth', async () => {
    // The switch above made Stealth the choice for good; back to the default
    // as the Stealth screen would, and a fresh page reads it.
    await session.execute(`window.e2eOldPage = true; localStorage.setItem('tesmora_stealth_mode', 'auto'); location.reload();`);
    await waitFor(
      () => session.execute(`return window.e2eOldPage === undefined && document.body.innerText.includes('Not connected');`),
      'Home on the reloaded page',
    );
    const plain = requests().length;
    writeFileSync(HOLD, '');
    try {
      await click('button.hero-circle', 'Connect');
      // Nothing is received while the prompt waits: the card comes after 10 s.
      await blockedCard(CONNECT_WAIT_MS);
      assert.ok(!link(), 'no tunnel yet');
      await screenshot('e2e-blocked-connecting.png');
      await click('.blocked-network-card button', 'Switch to Stealth');
    } finally {
      rmSync(HOLD, { force: true });
    }
    // The plain attempt fails on the blocked network; the attempt over Stealth follows on its own.
    await protectedOver('Stealth');
    await screenshot('e2e-stealth-connected.png');
    assert.ok(
      requests().slice(plain).filter((r) => r.method === 'POST' && r.path === '/api/v1/wg/peers').length >= 2,
      'a plain attempt, then one over Stealth',
    );
    assert.match(await tunnelAddress(), /^10\.0\.0\.\d+$/);
    await click('button.hero-circle', 'Disconnect');
    await waitText('Not connected', CONNECT_WAIT_MS);
    await waitFor(async () => !link(), 'tesmora0 to go');
  });

  test('a network with no way to the server: "Reconnecting…", the machine stays blocked, the give-up shows Restore internet, which gives the internet back', async (t) => {
    await click('button.hero-circle', 'Connect');
    await protectedOver('Stealth');
    const prompts = pkexecCalls();
    await ask('ks-watch');
    let ks;
    try {
      await ask('cut-uplink');
      const start = Date.now();
      await waitFor(async () => (await onScreen('Reconnecting…')) && !(await onScreen('CONNECTION SECURED')), '"Reconnecting…" on Home').catch(shown);
      await screenshot('e2e-follow-reconnecting.png');
      // Until the tunnel is proven on the new path, Home never claims it secured again.
      let securedAgain = false;
      await waitFor(
        async () => {
          if (await onScreen('CONNECTION SECURED')) securedAgain = true;
          return !link();
        },
        'the watcher to release the tunnel',
        GIVE_UP_WAIT_MS,
      ).catch(shown);
      assert.equal(securedAgain, false, '"CONNECTION SECURED" came back while nothing reached the server');
      assert.equal((await ask('blocked')).yes, 1, 'blocked after the release');
      await waitFor(
        () =>
          session.execute(
            `const b = document.querySelector('.killswitch-banner');
             return !!b && document.body.innerText.includes(arguments[0])
               && [...b.querySelectorAll('button')].some((e) => e.textContent.trim() === 'Restore internet');`,
            [GAVE_UP_TEXT],
          ),
        'the give-up notice and the Restore internet banner',
        GIVE_UP_WAIT_MS,
      ).catch(shown);
      t.diagnostic(`the watcher gave up ${Math.round((Date.now() - start) / 1000)} s after the network changed`);
    } finally {
      ks = await ask('ks-report');
    }
    assert.equal(ks.failures, 0, `the kill switch was missing ${ks.failures} of ${ks.checks} times while the watcher worked`);
    assert.equal(pkexecCalls(), prompts, 'no password prompt while the watcher worked');
    assert.ok(await onScreen('Not connected'), 'the session ended in the window');
    await screenshot('e2e-follow-gave-up.png');
    assert.equal((await ask('blocked')).yes, 1, 'still blocked after the give-up');
    await ask('uplink-back');
    await click('.killswitch-banner button', 'Restore internet');
    await waitFor(async () => !(await session.execute(`return !!document.querySelector('.killswitch-banner');`)), 'the banner to go', CONNECT_WAIT_MS).catch(shown);
    assert.equal((await ask('blocked')).yes, 0, 'the internet is back');
    assert.ok(await onScreen(RESTORED_TEXT), 'the notice no longer asks for Restore internet');
    assert.equal(await session.execute(`return document.activeElement?.getAttribute('aria-label') ?? null;`), 'Connect', 'the focus on the round button after Restore');
    await screenshot('e2e-follow-restored.png');
  });
});
