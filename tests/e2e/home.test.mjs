// Home and the network map in the real window, against the stand-in
// service (run-account-test.sh sets the scene with TESMORA_E2E_SUITE=home).
// No tunnel can come up in this scene: a Connect here shows how a failed
// attempt reads and that the interface ends disconnected.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { clickElement, findElement, openDrawerRow, openWindow, saveWindowShot, signUpAnonymously, waitFor } from './webdriver.mjs';

const bin = process.env.TESMORA_BIN;
const state = process.env.TESMORA_SERVICE_STATE;
const artifacts = process.env.TESMORA_ARTIFACTS;

describe('Home in the window', () => {
  let driver;
  let session;

  const el = (css, text, what, timeoutMs) => findElement(session, css, text, what, timeoutMs);
  const click = (css, text) => clickElement(session, css, text);
  const visibleText = () => session.execute('return document.body.innerText;');
  const waitText = (text) => waitFor(async () => (await visibleText()).includes(text), `"${text}" on screen`);
  const screenshot = (name) => saveWindowShot(session, join(artifacts, name));

  before(async () => {
    assert.ok(bin && state && artifacts, 'run through run-account-test.sh');
    writeFileSync(join(state, 'captcha.json'), JSON.stringify({ mode: 'auto' }));
    ({ driver, session } = await openWindow(bin));
  });

  after(async () => {
    await session?.close().catch(() => {});
    driver?.kill();
  });

  test('signed in, Home is ready to connect', async () => {
    await signUpAnonymously(session);
    const hero = await session.execute(
      `const b = document.querySelector('.hero-circle');
       return { label: b.getAttribute('aria-label'), described: b.getAttribute('aria-describedby'),
                mark: document.querySelector('.hero-mark').naturalWidth };`,
    );
    assert.deepEqual(hero, { label: 'Connect', described: 'hero-idle-state', mark: 256 });
    // Read through: a heading for the state, and "Not connected" once, the
    // button described by that same visible heading.
    const reading = await session.execute(
      `const main = document.querySelector('main');
       return { headings: [...main.querySelectorAll('h1, h2, h3')].map((h) => h.textContent.trim()),
                said: main.textContent.split('Not connected').length - 1,
                describer: document.getElementById('hero-idle-state').tagName };`,
    );
    assert.deepEqual(reading, { headings: ['Not connected'], said: 1, describer: 'H2' });
    await screenshot('home-ready.png');
  });

  test('a Connect that cannot bring a tunnel up says why and ends disconnected', async () => {
    await click('button.hero-circle', 'Connect');
    const status = await waitFor(
      () => session.execute(`const m = document.querySelector('.status-msg'); return m && m.textContent;`),
      'the status message',
    );
    await screenshot('home-connect-failed.png');
    assert.ok(status.length > 0);
    const after = await session.execute(
      `return { connected: !!document.querySelector('.hero-connect.is-protected'),
                label: document.querySelector('.hero-circle').getAttribute('aria-label') };`,
    );
    assert.deepEqual(after, { connected: false, label: 'Connect' });
  });

  test('the network map draws the world map and the server point', async () => {
    await openDrawerRow(session, 'Network map');
    await waitText('Server location');
    const map = await waitFor(
      () =>
        session.execute(
          `const img = document.querySelector('img.world-map');
           return img && img.complete && img.naturalWidth > 0 ? { ratio: Math.round((img.naturalWidth / img.naturalHeight) * 10) / 10,
             countries: 0, badge: document.querySelector('.map-summary > span').textContent } : null;`,
        ),
      'the world map image',
    );
    assert.deepEqual(map, { ratio: 2, countries: 0, badge: 'OFFLINE' });
    const svg = await session.execute(
      `return fetch('/world-map.svg').then((r) => r.text()).then((t) => (t.match(/class="country"/g) || []).length);`,
    );
    assert.equal(svg, 177);
    await screenshot('network-map.png');
    await click('button', 'Back');
    await waitText('Not connected');
  });
});
