// What the window says when something other than the service answers in
// its place: a captive portal's page, a proxy's error page. The stand-in
// service (run-account-test.sh sets the scene with TESMORA_E2E_SUITE=portal)
// answers such pages through its scripted routes.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { clickElement, findElement, openWindow, saveWindowShot, signUpAnonymously, waitFor } from './webdriver.mjs';

// The client runs from a directory of its own with an engine beside it, as
// an installed one has: the connect then gets as far as the service.
// Nothing is brought up here; the engine is only looked for.
function clientWithEngine(built, tmp) {
  const dir = join(tmp, 'client');
  mkdirSync(join(dir, 'bin'), { recursive: true });
  copyFileSync(built, join(dir, 'tesmoravpn'));
  symlinkSync('/usr/bin/wireguard-go', join(dir, 'bin', 'wireguard-go'));
  return join(dir, 'tesmoravpn');
}

const built = process.env.TESMORA_BIN;
const state = process.env.TESMORA_SERVICE_STATE;
const artifacts = process.env.TESMORA_ARTIFACTS;

const TEXT_CAPTIVE =
  'This network may need you to sign in first (a hotel or café page). Open a browser, sign in, then try again.';
const TEXT_TIMEOUT = "TesmoraVPN's server didn't respond in time. Check your internet connection and try again.";
const TEXT_TOO_MANY = 'Too many requests to the TesmoraVPN service. Wait a minute, then try again.';
const TEXT_DEVICE_LIMIT =
  'This account has reached its device limit. Disconnect TesmoraVPN on one of your other devices, then connect again. If none is connected, write to support with Contact us in Help.';
const trouble = (status) => `The TesmoraVPN service is having trouble (error ${status}). Try again in a minute.`;

// A hotel's sign-in page: it asks for a room number and a password, and an
// account id, the words the sign-in texts were once read from.
const PORTAL_PAGE = `<!doctype html><html><head><title>Hotel Wi-Fi</title></head><body>
<h1>Welcome</h1><form>Room number, account id and password: <input name="password"></form></body></html>`;
const BAD_GATEWAY = `<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n${' '.repeat(4096)}`;

/** answerWith makes the stand-in answer the given call with a page instead of itself. */
function answerWith(method, path, status, page, delayMs = 0) {
  const route = { method, path, status, body: page, headers: { 'Content-Type': 'text/html' }, delay_ms: delayMs };
  writeFileSync(join(state, 'routes.jsonl'), `${JSON.stringify(route)}\n`);
}

const answerAsItself = () => rmSync(join(state, 'routes.jsonl'), { force: true });

describe('pages in the service\'s place', () => {
  let driver;
  let session;

  const el = (css, text, what) => findElement(session, css, text, what);
  const click = (css, text) => clickElement(session, css, text);
  const type = async (placeholder, text) => session.type(await el('input', placeholder), `\uE009a\uE009\uE003${text}`);
  const visibleText = () => session.execute('return document.body.innerText;');
  const waitText = (text) => waitFor(async () => (await visibleText()).includes(text), `"${text}" on screen`);
  const screenshot = (name) => saveWindowShot(session, join(artifacts, name));
  /** Nothing of the page reached the screen, nor a verdict read from it. */
  const noPageWords = async (...verdicts) => {
    const text = await visibleText();
    for (const w of ['<html', 'Bad Gateway', 'nginx', 'Hotel Wi-Fi', 'Room number', ...verdicts]) {
      assert.ok(!text.includes(w), `"${w}" on screen: ${JSON.stringify(text.slice(0, 400))}`);
    }
  };

  // A failed test leaves the window as it was then, for the artifacts.
  const shotOnFailure = (n, fn) => async () => {
    try {
      await fn();
    } catch (err) {
      await screenshot(`failed-${n}.png`).catch(() => {});
      console.log(`# window text at the failure: ${JSON.stringify((await visibleText().catch(() => '')).slice(0, 400))}`);
      throw err;
    }
  };

  before(async () => {
    assert.ok(built && state && artifacts && process.env.TESMORA_TEST_TMP, 'run through run-account-test.sh');
    const bin = clientWithEngine(built, process.env.TESMORA_TEST_TMP);
    writeFileSync(join(state, 'captcha.json'), JSON.stringify({ mode: 'auto' }));
    ({ driver, session } = await openWindow(bin));
    await waitFor(() => session.execute(`return !!document.querySelector('.app.auth-screen');`), 'the sign-in screen');
  });

  after(async () => {
    answerAsItself();
    await session?.close().catch(() => {});
    driver?.kill();
  });

  test('a portal\'s 403 page at the e-mail sign-in reads as the network, not as a wrong password', async () => {
    answerWith('POST', '/api/v1/auth/signin', 403, PORTAL_PAGE);
    await type('Email', 'guest@example.org');
    await type('Password', 'Window-Test-42');
    await click('button[type="submit"]', 'Sign in');
    await waitText(TEXT_CAPTIVE);
    await screenshot('portal-sign-in.png');
    await noPageWords('Incorrect email or password.');
  });

  test('a proxy\'s 502 page reads as the service\'s trouble, with its status', async () => {
    answerWith('POST', '/api/v1/auth/signin', 502, BAD_GATEWAY);
    await click('button[type="submit"]', 'Sign in');
    await waitText(trouble(502));
    await screenshot('bad-gateway-sign-in.png');
    await noPageWords();
  });

  test('a portal\'s 404 page at the Account ID sign-in is not "Account ID not found."', async () => {
    answerWith('POST', '/api/v1/auth/signin-account', 404, PORTAL_PAGE);
    await click('button', 'Sign in with Account ID instead');
    await type('Account ID', '1234 5678 1234 5678');
    await click('button[type="submit"]', 'Sign in');
    await waitText(TEXT_CAPTIVE);
    await screenshot('portal-account-id.png');
    await noPageWords('Account ID not found.');
  });

  test('a Connect answered by a 503 page says the service is in trouble, and nothing comes up', shotOnFailure('4', async () => {
    answerAsItself();
    await signUpAnonymously(session);
    answerWith('POST', '/api/v1/wg/peers', 503, '<html><body><h1>503 Service Unavailable</h1></body></html>');
    await click('button.hero-circle', 'Connect');
    await waitText(trouble(503));
    await screenshot('connect-503.png');
    await noPageWords();
    const text = await visibleText();
    assert.ok(!text.includes('JSON'), text.slice(0, 400));
    assert.ok(!text.includes('may be blocking VPN connections'), text.slice(0, 400));
    assert.equal(await session.execute(`return !!document.querySelector('.hero-connect.is-protected');`), false);
  }));

  test('a network sign-in (511), too many requests (429) and the device limit each say what to do, with controls this window has', shotOnFailure('4b', async () => {
    answerWith('POST', '/api/v1/wg/peers', 511, PORTAL_PAGE);
    await click('button.hero-circle', 'Connect');
    await waitText(TEXT_CAPTIVE);
    await noPageWords(trouble(511));
    answerWith('POST', '/api/v1/wg/peers', 429, '{"error":"rate_limited"}');
    await click('button.hero-circle', 'Connect');
    await waitText(TEXT_TOO_MANY);
    answerWith('POST', '/api/v1/wg/peers', 403, '{"error":"peer_limit_reached"}');
    await click('button.hero-circle', 'Connect');
    await waitText(TEXT_DEVICE_LIMIT);
    await screenshot('connect-device-limit.png');
    assert.ok(!(await visibleText()).includes('Remove a device'), 'no control that does not exist');
    // What the advice names is there: Help, and Contact us in it.
    await click('button[aria-label="Help and support"]');
    await el('button.help-row strong', 'Contact us', 'Contact us in Help');
    await screenshot('device-limit-help.png');
    await click('button', 'Back');
    await waitText(TEXT_DEVICE_LIMIT);
    answerAsItself();
  }));

  test('a service that does not answer is not blamed on the network', shotOnFailure('5', async () => {
    // Silent past the request's 30 s deadline.
    answerWith('POST', '/api/v1/wg/peers', 503, '', 40_000);
    // The card needs a window that counts itself online, or its absence
    // would prove nothing: a default route in this private namespace makes
    // the network look usable (the service's names stay on loopback).
    execFileSync('ip', ['route', 'add', 'default', 'via', '198.18.255.2', 'dev', 'tsm-e2e0']);
    await waitFor(() => session.execute('return navigator.onLine;'), 'the window online');
    await click('button', 'Dismiss');
    await click('button.hero-circle', 'Connect');
    const started = Date.now();
    const blamed = 'may be blocking VPN connections';
    let sawBlame = false;
    await waitFor(async () => {
      const text = await visibleText();
      if (text.includes(blamed)) sawBlame = true;
      return text.includes(TEXT_TIMEOUT);
    }, 'the time-out text', 60_000);
    await screenshot('connect-silent-service.png');
    assert.equal(sawBlame, false, 'the blocked-network card showed while the service was silent');
    assert.ok(Date.now() - started >= 10_000, "the attempt waited past the card's ten seconds");
    await noPageWords('The request was aborted.', blamed);
    answerAsItself();
    execFileSync('ip', ['route', 'del', 'default']);
  }));
});
