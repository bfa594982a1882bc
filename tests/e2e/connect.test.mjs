// The client end to end in the window (run-connect-test.sh sets the scene):
// sign in, Connect through the real bring-up, traffic through the tunnel
// and Home's live numbers, a network change the client follows on its own,
// Disconnect, a second connect with local network access on (a host on the
// LAN answers then, and only then), and a dismissed password prompt. While
// connected, Tesmora Shield's figures and a blocked-site notice come from the stand-in
// service; the notice reaches a notification server stand-in on the
// private bus, and its action opens Shield.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createConnection } from 'node:net';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { clickElement, findElement, KEYS, openDrawerRow, openWindow, saveWindowShot, signUpAnonymously, WAIT_MS, waitFor } from './webdriver.mjs';
import { ask, link } from './repair_scene.mjs';

const bin = process.env.TESMORA_BIN;
const state = process.env.TESMORA_SERVICE_STATE;
const artifacts = process.env.TESMORA_ARTIFACTS;
const echoHost = process.env.TESMORA_ECHO_HOST;
// A host on the client's LAN (run-connect-test.sh): it answers a TCP
// connection with "lan ADDRESS", the address the connection came from.
const lanHost = process.env.TESMORA_LAN_HOST;
const lanPort = Number(process.env.TESMORA_LAN_PORT);
const lanClient = process.env.TESMORA_LAN_CLIENT;
// The harness's pkexec stand-in acts as a dismissed prompt while this file exists.
const DISMISS = '/run/tesmora-test/standin/pkexec.dismiss';
const CONNECT_WAIT_MS = 120_000;

// With the real systemd-resolved in the scene (run-connect-test.sh), the
// link the resolver sends a name's query over, as a program's lookup goes:
// a fresh name under the API host (the scene's resolver answers all of
// them; the API host itself is in /etc/hosts).
const RESOLVED = process.env.TESMORA_RESOLVED === '1';
const apiHost = process.env.TESMORA_API_HOST;
const queryLink = () => {
  const name = `probe${Date.now()}.${apiHost}`;
  const out = execFileSync('/usr/local/sbin/resolvectl', ['query', '--cache=no', '-4', name], { encoding: 'utf8' });
  return /-- link: (\S+)/.exec(out)?.[1] ?? out.trim();
};

const NOTIFY_LOG = join(artifacts ?? '.', 'notifications.log');
const shieldSteer = (figures) => writeFileSync(join(state, 'shield.json'), JSON.stringify(figures));
const notifyCalls = () => (existsSync(NOTIFY_LOG) ? readFileSync(NOTIFY_LOG, 'utf8').split('\n').filter((l) => / Notify /.test(l)) : []);
const gdbus = (...args) =>
  execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.Notifications', '--object-path', '/org/freedesktop/Notifications', ...args], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'ignore'],
  });

/** askLan connects to the LAN host: its answer, or "no answer: WHY" when none came within waitMs. */
const askLan = (waitMs) =>
  new Promise((resolve) => {
    let text = '';
    const sock = createConnection({ host: lanHost, port: lanPort });
    const finish = (v) => {
      clearTimeout(timer);
      sock.destroy();
      resolve(v);
    };
    const timer = setTimeout(() => finish('no answer: timed out'), waitMs);
    sock.setEncoding('utf8');
    sock.on('data', (d) => {
      text += d;
      if (text.includes('\n')) finish(text.trim());
    });
    sock.on('error', (e) => finish(`no answer: ${e.code ?? e.message}`));
    sock.on('end', () => finish(text.trim() || 'no answer: closed'));
  });

const requests = () =>
  existsSync(join(state, 'requests.jsonl'))
    ? readFileSync(join(state, 'requests.jsonl'), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    : [];

describe('the client end to end', () => {
  let driver;
  let session;
  let notifier;

  const el = (css, text, what, timeoutMs) => findElement(session, css, text, what, timeoutMs);
  const click = (css, text) => clickElement(session, css, text);
  const visibleText = () => session.execute('return document.body.innerText;');
  const waitText = (text, timeoutMs = WAIT_MS) =>
    waitFor(async () => (await visibleText()).includes(text), `"${text}" on screen`, timeoutMs);
  const statusText = () => session.execute(`const m = document.querySelector('.status-msg'); return m ? m.textContent : '';`);
  const screenshot = (name) => saveWindowShot(session, join(artifacts, name));

  before(async () => {
    assert.ok(bin && state && artifacts && echoHost && lanHost && lanPort && lanClient, 'run through run-connect-test.sh');
    // A notification server on the private session bus.
    notifier = spawn('/usr/bin/python3', ['-m', 'dbusmock', '--template', 'notification_daemon', '-l', NOTIFY_LOG], {
      stdio: ['ignore', 'inherit', 'inherit'],
    });
    await waitFor(() => {
      try {
        return gdbus('--method', 'org.freedesktop.Notifications.GetServerInformation').includes('mock-notify');
      } catch {
        return false;
      }
    }, 'the notification server');
    ({ driver, session } = await openWindow(bin));
  });

  after(async () => {
    await session?.close().catch(() => {});
    driver?.kill();
    notifier?.kill();
  });

  test('sign in', async () => {
    await signUpAnonymously(session);
    await screenshot('e2e-home-before.png');
    // The LAN host is there: what it does not answer later, the kill switch keeps from it.
    assert.equal(await askLan(20_000), `lan ${lanClient}`);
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

  test("names resolve through the tunnel's resolver while connected", (t) => {
    if (!link()) return;
    if (!RESOLVED) return t.skip('systemd-resolved is not unpacked in the build tree: the stand-in resolver runs');
    assert.equal(queryLink(), 'tesmora0');
  });

  test('without local network access the LAN host gets nothing while connected', async () => {
    if (!link()) return;
    // A negative: the connection is given a while to be answered.
    assert.match(await askLan(3_000), /^no answer: /);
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
    // A screen reader hears each value with its label.
    const named = [];
    for (const dd of await session.findAll('.live-stats-row dd')) named.push([await session.computedRole(dd), await session.computedLabel(dd)]);
    assert.deepEqual(named, [
      ['definition', 'Download'],
      ['definition', 'Upload'],
      ['definition', 'Handshake'],
    ]);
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

  const shieldPressed = () =>
    session.execute("return [...document.querySelectorAll('.shield-switch')].map((b) => b.getAttribute('aria-pressed'));");
  const openFromDrawer = (row) => openDrawerRow(session, row);

  test('Shield while connected: figures and a notice from the service, a desktop notification whose action opens Shield once', async () => {
    if (!link()) return;
    const notice = (id, domain) => ({ id, domain, category: 'phishing', at: 0 });
    const figures = (count) => ({
      dns_blocked_count: count,
      shield_blocks: { today: { malware: 2, scam: 3, trackers: 4 }, week: { malware: 20, scam: 3, trackers: 40 } },
      shield_notices: [notice('n1', 'a.example'), notice('n2', 'b.example'), notice('n3', 'c.example')],
    });
    const sessionCount = async () => {
      const m = /Shield blocked this session\s*(\d+)/.exec(await visibleText());
      return m ? Number(m[1]) : null;
    };
    shieldSteer(figures(7));
    await waitText('Tesmora Shield blocked 3 sites');
    // The session's count starts at the first figure seen after the
    // connect; what the service blocks later adds to it.
    const { before } = await waitFor(async () => {
      const n = await sessionCount();
      return n === null ? null : { before: n };
    }, 'the session count');
    shieldSteer(figures(19));
    await waitFor(async () => (await sessionCount()) === before + 12, 'the session count to grow by 12');
    assert.match(await visibleText(), /Malicious\s*5\s*today · 23 this week/);
    await screenshot('e2e-home-shield.png');

    const sent = await waitFor(() => notifyCalls().find((l) => l.includes('Tesmora Shield blocked 3 sites')), 'the desktop notification');
    const id = notifyCalls().indexOf(sent) + 1;
    assert.equal(notifyCalls().length, 1, 'one notification for the batch');
    const act = () =>
      gdbus('--method', 'org.freedesktop.DBus.Mock.EmitSignal', 'org.freedesktop.Notifications', 'ActionInvoked', 'us', `[<uint32 ${id}>, <'default'>]`);
    act();
    await waitText('ADVANCED VPN PROTECTION');
    assert.match(await visibleText(), /Changes apply to this connection immediately\./);
    await screenshot('e2e-shield-connected.png');
    // A second click on the same notification, after the user has left
    // Shield, does not open it again (a negative: given a while to act).
    await click('button[aria-label="Back"]');
    await waitText('CONNECTION SECURED');
    act();
    await new Promise((r) => setTimeout(r, 2_000));
    assert.equal(await onScreen('ADVANCED VPN PROTECTION'), false);
  });

  test('a Shield flag changed while connected reaches the peer at the service', async () => {
    if (!link()) return;
    await openFromDrawer('Tesmora Shield');
    await waitText('ADVANCED VPN PROTECTION');
    await click('button[aria-label="Block ads"]');
    const patch = await waitFor(
      () => requests().find((r) => r.method === 'PATCH' && String(r.path).startsWith('/api/v1/wg/peers/')),
      'the change at the service',
    );
    assert.deepEqual(JSON.parse(patch.body).shield, { block_malicious: true, block_ads: true, block_adult: false, block_trackers: true });
    assert.deepEqual(await shieldPressed(), ['true', 'true', 'true', 'false']);
    assert.equal(await onScreen('Could not'), false);
    await click('button[aria-label="Back"]');
  });

  test('a transport change while connected waits for the next connect and says so', async () => {
    if (!link()) return;
    await openFromDrawer('Stealth');
    await click('.transport-choice strong', 'UDP only');
    await waitText('Reconnect from Home to apply these changes');
    await screenshot('e2e-stealth-reconnect-banner.png');
    await click('.transport-choice strong', 'Auto');
    await click('button[aria-label="Back"]');
    await waitText('CONNECTION SECURED');
    // Home's Reconnect, by keyboard: its card goes as the repair starts,
    // and the focus lands on Home's heading or round button, not the page body.
    await session.execute(`arguments[0].focus({ focusVisible: true });`, [
      { 'element-6066-11e4-a52e-4f735466cecf': await findElement(session, '.settings-waiting-card button', 'Reconnect') },
    ]);
    await session.press(KEYS.enter);
    await waitFor(() => session.execute(`return !document.querySelector('.settings-waiting-card');`), 'the Reconnect card gone');
    const landed = await session.execute(
      `const a = document.activeElement;
       return !a || a === document.body ? 'the page body' : a.closest('.home-stage') ? a.tagName : 'elsewhere';`,
    );
    assert.ok(['H2', 'BUTTON'].includes(landed), `the focus after Reconnect: ${landed}`);
    await screenshot('e2e-reconnect-focus.png');
    await waitFor(
      async () => (await visibleText()).includes('CONNECTION SECURED') && (await session.execute(`return !document.querySelector('.hero-circle.is-static');`)),
      'the session back after Reconnect',
      CONNECT_WAIT_MS,
    );
  });

  /** Asks run-connect-test.sh for a network change ("down", "up", "1", "2") and waits until it is made. */
  const network = (want) => ask(want);
  const onScreen = async (text) => (await visibleText()).includes(text);

  test('a network change: Home shows "Reconnecting…", then "Protected" again without a click', async () => {
    if (!link()) return;
    // The network goes away under the tunnel, as on a suspend…
    await network('down');
    try {
      await waitFor(async () => (await onScreen('Reconnecting…')) && !(await onScreen('CONNECTION SECURED')), '"Reconnecting…" on Home');
      // A link that is down is no network at all, never one that blocks
      // VPN connections (nor a reason to switch to Stealth): watched past
      // the blocked-network card's ten seconds.
      const downSince = Date.now();
      let blamed = false;
      let told = false;
      while (Date.now() - downSince < 14_000) {
        const text = await visibleText();
        if (/may be blocking VPN connections|Switch to Stealth/.test(text)) blamed = true;
        if (text.includes('No network connection. The VPN will reconnect when a network is back.')) told = true;
        await new Promise((r) => setTimeout(r, 250));
      }
      await screenshot('e2e-home-reconnecting.png');
      assert.equal(blamed, false, 'a link down was told as a network blocking VPN connections');
      assert.equal(told, true, 'no "No network connection" while the link was down');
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

  test('the Shield change outlives the reconnect', async () => {
    if (!link()) return;
    const patched = requests().findIndex((r) => r.method === 'PATCH');
    if (patched < 0) return;
    // A new peer after the change carries it from its registration on.
    for (const r of requests().slice(patched).filter((r) => r.method === 'POST' && r.path === '/api/v1/wg/peers')) {
      assert.equal(JSON.parse(r.body).shield.block_ads, true);
    }
    await openFromDrawer('Tesmora Shield');
    assert.deepEqual(await shieldPressed(), ['true', 'true', 'true', 'false']);
    await click('button[aria-label="Back"]');
    await waitText('CONNECTION SECURED');
  });

  test('Disconnect: the peer deleted at the service, the tunnel gone', async () => {
    if (!link()) return;
    await click('button.hero-circle', 'Disconnect');
    await waitText('Not connected', CONNECT_WAIT_MS);
    await waitFor(async () => !link(), 'tesmora0 to go');
    assert.ok(requests().some((r) => r.method === 'DELETE' && String(r.path).startsWith('/api/v1/wg/peers/')), 'the peer was deleted');
    await screenshot('e2e-home-after.png');
  });

  test("after the disconnect names resolve through the LAN's resolver again", (t) => {
    if (link()) return;
    if (!RESOLVED) return t.skip('systemd-resolved is not unpacked in the build tree: the stand-in resolver runs');
    assert.equal(queryLink(), 'up1');
  });

  test('Allow local network access, turned on in Split tunnel: the LAN host answers while connected, the internet still goes through the tunnel', async () => {
    if (link()) return;
    await openFromDrawer('Split tunnel');
    await waitText('ROUTING');
    await click('.tunnel-toggle-card strong', 'Allow local network access');
    await waitFor(
      async () => (await session.execute("return document.querySelector('.tunnel-toggle-card').getAttribute('aria-pressed');")) === 'true',
      'the switch on',
    );
    await screenshot('e2e-split-tunnel-lan-on.png');
    await click('button[aria-label="Back"]');
    await click('button.hero-circle', 'Connect');
    const done = await waitFor(
      async () => ((await visibleText()).includes('CONNECTION SECURED') ? 'up' : (await statusText()) || null),
      'the attempt to end',
      CONNECT_WAIT_MS,
    );
    try {
      assert.equal(done, 'up');
      await waitText('Protected');
      assert.ok(link(), 'tesmora0 is up');
      // Straight over the LAN, from the uplink's address, not the tunnel's.
      assert.equal(await askLan(20_000), `lan ${lanClient}`);
      const seen = execFileSync('curl', ['-fsS', '--max-time', '10', `https://${echoHost}/`], { encoding: 'utf8' }).trim();
      assert.match(seen, /^10\.0\.0\.\d+$/, 'the service sees the tunnel address');
      await screenshot('e2e-home-connected-lan.png');
    } finally {
      // Disconnected whatever failed, so the tests after this one start from Home at rest.
      if (link()) {
        await click('button.hero-circle', 'Disconnect');
        await waitText('Not connected', CONNECT_WAIT_MS);
        await waitFor(async () => !link(), 'tesmora0 to go');
      }
    }
  });

  test('a dismissed password prompt shows its status and changes nothing', async () => {
    writeFileSync(DISMISS, '');
    try {
      await click('button.hero-circle', 'Connect');
      const status = await waitFor(async () => (await statusText()) || null, 'the status message', CONNECT_WAIT_MS);
      // In words: what happened and that nothing changed, not the runner's report.
      assert.match(status, /^Connect was cancelled at the password prompt\. Nothing was changed\./);
      assert.ok(!link(), 'no tunnel');
      await screenshot('e2e-home-dismissed.png');
    } finally {
      rmSync(DISMISS, { force: true });
    }
  });
});
