// What the person sees in the real window (run-repair-test.sh sets the
// scene and answers the asks only root can do): Home's every phase told
// where it can be read without scrolling, at the default and at the
// minimum window size; and a network that drops WireGuard's UDP from the
// start, where the failed connect says so in words, offers Stealth, and
// Switch to Stealth connects over it.
import { appendFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { ask, BLOCKED_TEXT, CONNECT_WAIT_MS, HOLD, link, pkexecCalls, tunnelAddress } from './repair_scene.mjs';
import { clickElement, findElement, KEYS, openWindow, saveWindowShot, signUpAnonymously, waitFor } from './webdriver.mjs';

const bin = process.env.TESMORA_BIN;
const state = process.env.TESMORA_SERVICE_STATE;
const artifacts = process.env.TESMORA_ARTIFACTS;
const echoHost = process.env.TESMORA_ECHO_HOST;
// The window's default size and its minimum.
const SIZES = [
  { width: 420, height: 860 },
  { width: 380, height: 720 },
];
// An ordinary message lives 8 s; a failure's must outlive that.
const PAST_STATUS_LIFE_MS = 9_000;

/** The service answers the next peer deletion only after MS: a Disconnect then lasts that long. */
const slowNextDeletion = (ms) =>
  appendFileSync(join(state, 'routes.jsonl'), `${JSON.stringify({ method: 'DELETE', path: '/api/v1/wg/peers/*', status: 204, delay_ms: ms, times: 1 })}\n`);

describe('what Home tells, and a network that drops UDP', () => {
  let driver;
  let session;

  const click = (css, text) => clickElement(session, css, text);
  const visibleText = () => session.execute('return document.body.innerText;');
  const onScreen = async (text) => (await visibleText()).includes(text);
  const kicker = () => session.execute(`const k = document.querySelector('.home-kicker'); return k ? k.textContent : '';`);
  const chip = () => session.execute(`const c = document.querySelector('.transport-chip'); return c ? c.textContent : '';`);
  // A failed connect's message rides in the blocked-network card when the card is for it.
  const statusText = () =>
    session.execute(`const m = document.querySelector('.blocked-network-failure, .status-msg [role="status"]'); return m ? m.textContent : '';`);
  /** The focused element's name (aria-label, else text); the page body when nothing has it. */
  const focusedName = () =>
    session.execute(
      `const a = document.activeElement;
       return !a || a === document.body ? 'the page body' : a.getAttribute('aria-label') || a.textContent.trim();`,
    );
  /** What Home showed, for a failed wait's message. */
  const shown = async (failure) => {
    const text = await visibleText().catch(() => '?');
    failure.message += `\nHome showed: ${String(text).replace(/\s+/g, ' ').slice(0, 600)}`;
    throw failure;
  };
  const protectedOver = (transport) =>
    waitFor(
      async () => (await onScreen('Protected')) && (await kicker()) === 'CONNECTION SECURED' && (await chip()) === transport,
      `"Protected" over ${transport}`,
      CONNECT_WAIT_MS,
    ).catch(shown);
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

  let size = SIZES[0];
  const resize = async (to) => {
    await session.setRect(to);
    await waitFor(
      () => session.execute('return window.innerWidth === arguments[0] && window.innerHeight === arguments[1];', [to.width, to.height]),
      `the window at ${to.width} × ${to.height}`,
    );
    size = to;
  };
  /**
   * Each element is wholly inside the window with the page at its top: read
   * without scrolling. Then the window as it is goes to NAME-WxH.png.
   */
  const inViewShot = async (name, ...selectors) => {
    for (const css of selectors) {
      const where = await session.execute(
        `const e = document.querySelector(arguments[0]);
         if (!e) return null;
         const r = e.getBoundingClientRect();
         const main = document.querySelector('main');
         return { top: r.top, bottom: r.bottom, height: window.innerHeight, scrolled: main ? main.scrollTop : 0 };`,
        [css],
      );
      assert.ok(where, `${css} is on Home (${name})`);
      assert.ok(
        where.top >= 0 && where.bottom <= where.height && where.scrolled === 0,
        `${css} is in view without scrolling at ${size.width} × ${size.height} (${name}): ${JSON.stringify(where)}`,
      );
    }
    await saveWindowShot(session, join(artifacts, `e2e-${name}-${size.width}x${size.height}.png`));
  };

  before(async () => {
    assert.ok(bin && state && artifacts && echoHost, 'run through run-repair-test.sh');
    ({ driver, session } = await openWindow(bin));
  });

  after(async () => {
    rmSync(HOLD, { force: true });
    await session?.close().catch(() => {});
    driver?.kill();
  });

  test('sign in', async () => {
    await signUpAnonymously(session);
  });

  for (const at of SIZES) {
    test(`at ${at.width} × ${at.height}: not connected, connecting, protected and disconnecting are told in view`, async () => {
      await resize(at);
      await inViewShot('phase-not-connected', '.hero-not-connected');

      writeFileSync(HOLD, '');
      try {
        await click('button.hero-circle', 'Connect');
        await waitFor(async () => (await kicker()) === 'ESTABLISHING SECURE CONNECTION', 'the attempt under way').catch(shown);
        await inViewShot('phase-connecting', '.home-kicker', '.hero-caption');
      } finally {
        rmSync(HOLD, { force: true });
      }

      await protectedOver('Direct UDP');
      // With its statistics, the tallest Home there is.
      await waitFor(() => session.execute(`return !!document.querySelector('.live-stats');`), 'the live statistics').catch(shown);
      await inViewShot('phase-protected', '.home-kicker', '.transport-chip', '.hero-caption.is-protected');

      slowNextDeletion(4_500);
      await click('button.hero-circle', 'Disconnect');
      await waitFor(async () => (await kicker()) === 'DISCONNECTING', '"Disconnecting…" on Home').catch(shown);
      assert.ok(!(await onScreen('Protected')), 'no "Protected" while disconnecting');
      await inViewShot('phase-disconnecting', '.home-kicker', '.hero-caption');
      assert.equal(await kicker(), 'DISCONNECTING', 'the screenshot was taken while disconnecting');
      await waitFor(() => onScreen('Not connected'), '"Not connected"', CONNECT_WAIT_MS).catch(shown);
      await waitFor(() => !link(), 'tesmora0 to go');
    });
  }

  test('UDP dropped from the start: the failed connect says why and offers Stealth; the switch connects over Stealth, no UDP after it', async (t) => {
    await resize(SIZES[0]);
    await ask('block-udp');
    const clicked = Date.now();
    await click('button.hero-circle', 'Connect');
    // The card comes with the attempt's failure, not 10 s into a stall.
    await blockedCard(CONNECT_WAIT_MS);
    const cardAt = Date.now();
    t.diagnostic(`the card showed ${Math.round((cardAt - clicked) / 1000)} s after the click`);
    assert.ok(await onScreen('Not connected'), 'the attempt has ended');
    assert.ok(!link(), 'no tunnel');
    const failure = await statusText();
    assert.match(failure, /the VPN server did not answer/i);
    assert.doesNotMatch(failure, /privilege operation|pkexec|sudo|handshake|normal internet/i, 'the failure in words');
    // One notice: the card carries the failure, and its buttons say what they do.
    const notice = await session.execute(
      `return { line: !!document.querySelector('.status-msg'),
                buttons: [...document.querySelectorAll('.blocked-network-card button')].map((b) => b.getAttribute('aria-label') || b.textContent.trim()) };`,
    );
    assert.deepEqual(notice, { line: false, buttons: ['Switch to Stealth', 'Dismiss network notice'] });
    for (const at of SIZES) {
      await resize(at);
      await inViewShot('phase-failed', '.hero-not-connected', '.blocked-network-card', '.blocked-network-failure');
    }
    await resize(SIZES[0]);
    // The failure and its offer stay until the person acts (a negative:
    // watched for longer than an ordinary message lives).
    while (Date.now() - cardAt <= PAST_STATUS_LIFE_MS) {
      assert.equal(await statusText(), failure, 'the failure is still shown');
      assert.ok(await onScreen(BLOCKED_TEXT), 'the card is still shown');
      await new Promise((r) => setTimeout(r, 250));
    }

    await ask('reset-counters');
    const prompts = pkexecCalls();
    // By keyboard: the button goes with its card, and the focus lands on the new state, not the page body.
    await session.execute(`arguments[0].focus({ focusVisible: true });`, [
      { 'element-6066-11e4-a52e-4f735466cecf': await findElement(session, '.blocked-network-card button', 'Switch to Stealth') },
    ]);
    await session.press(KEYS.enter);
    await waitFor(() => session.execute(`return !document.querySelector('.blocked-network-card');`), 'the card gone').catch(shown);
    const onHome = () =>
      session.execute(
        `const a = document.activeElement;
         return !a || a === document.body ? 'the page body' : a.closest('.home-stage') ? a.tagName : 'elsewhere';`,
      );
    const landed = await onHome();
    assert.ok(['H2', 'BUTTON'].includes(landed), `the focus after Switch to Stealth: ${landed} (${await focusedName()})`);
    await saveWindowShot(session, join(artifacts, 'e2e-blocked-switch-focus.png'));
    await protectedOver('Stealth');
    assert.ok(['H2', 'BUTTON'].includes(await onHome()), 'the focus still on Home once protected');
    assert.equal(pkexecCalls(), prompts + 1, 'one password prompt, as a connect over Stealth has');
    assert.ok(!(await onScreen(BLOCKED_TEXT)), 'the card is gone');
    assert.match(await tunnelAddress(), /^10\.0\.0\.\d+$/);
    const seen = await ask('counters');
    assert.equal(seen.udp, 0, "no UDP to the server's WireGuard port after the switch");
    assert.ok(seen.stealth > 0, "the tunnel's traffic goes to the stealth port");
    assert.equal(seen.leak, 0, 'nothing else left outside the tunnel');
    await saveWindowShot(session, join(artifacts, 'e2e-blocked-stealth-protected.png'));

    await click('button.hero-circle', 'Disconnect');
    await waitFor(() => onScreen('Not connected'), '"Not connected"', CONNECT_WAIT_MS).catch(shown);
    await waitFor(() => !link(), 'tesmora0 to go');
    await ask('unblock-udp');
  });
});
