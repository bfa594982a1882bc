// The real window: the built client driven through WebKitWebDriver.
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { freePort, newSession, WAIT_MS, waitFor, waitForDriver } from './webdriver.mjs';

const bin = process.env.TESMORA_BIN;

// Runs fn(done) in the page and answers what it passed to done.
const inPage = (session, body) => session.executeAsync(`const done = arguments[arguments.length - 1]; ${body}`);

describe('the client window', () => {
  let driver;
  let driverBase;
  let session;

  before(async () => {
    assert.ok(bin, 'TESMORA_BIN names the client');
    const port = await freePort();
    driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'inherit', 'inherit'] });
    driverBase = `http://127.0.0.1:${port}`;
    await waitForDriver(driverBase);
    session = await newSession(driverBase, bin, ['--automation']);
    await session.setTimeouts({ script: WAIT_MS, pageLoad: WAIT_MS });
    await waitFor(async () => (await session.url()).startsWith('app://localhost/'), 'the start page');
  });

  after(async () => {
    await session?.close().catch(() => {});
    driver?.kill();
  });

  test('renders the page with the bundle running and the version from the native side', async () => {
    assert.equal(await session.title(), 'TesmoraVPN');
    const text = await waitFor(async () => session.text(await session.find('.brand h1')), 'the sign-in screen');
    assert.equal(text, 'TesmoraVPN');
    const version = await inPage(session, `window.__TESMORA_IPC__.invoke('plugin:app|version', {}).then(done);`);
    assert.equal(version, '0.2.99');
  });

  test('bridge round trip: answers, refusals and unknown commands', async () => {
    const results = await inPage(
      session,
      `const ipc = window.__TESMORA_IPC__;
       const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e) }));
       Promise.all([
         settle(ipc.invoke('plugin:app|name', {})),
         settle(ipc.invoke('plugin:app|identifier', {})),
         settle(ipc.invoke('no_such_command', {})),
         settle(ipc.invoke('Generate_wg_keys', {})),
         settle(ipc.invoke('plugin:fs|read_file', {})),
       ]).then(done);`,
    );
    assert.deepEqual(results[0], { ok: 'TesmoraVPN' });
    assert.match(results[1].ok, /\.desktop$/);
    assert.deepEqual(results[2], { err: 'Command no_such_command not found' });
    assert.deepEqual(results[3], { err: 'Command Generate_wg_keys not found' });
    assert.match(results[4].err, /not allowed/);
  });

  test('the native commands answer from the page', async () => {
    const r = await inPage(
      session,
      `const ipc = window.__TESMORA_IPC__;
       const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e) }));
       (async () => {
         const out = {};
         out.keys = await settle(ipc.invoke('generate_wg_keys', {}));
         // Key order as the page sees it (the driver's transport may reorder).
         out.keyOrder = Object.keys(out.keys.ok || {});
         out.meta = await settle(ipc.invoke('desktop_device_metadata', {}));
         out.set = await settle(ipc.invoke('secure_credential_set', { name: 'access_token', value: 'tok-1' }));
         out.get = await settle(ipc.invoke('secure_credential_get', { name: 'access_token' }));
         out.del = await settle(ipc.invoke('secure_credential_delete', { name: 'access_token' }));
         out.gone = await settle(ipc.invoke('secure_credential_get', { name: 'access_token' }));
         out.noValue = await settle(ipc.invoke('secure_credential_set', { name: 'access_token' }));
         done(out);
       })();`,
    );
    assert.deepEqual(r.keyOrder, ['private_key', 'public_key']);
    assert.match(r.keys.ok.private_key, /^[A-Za-z0-9+/]{43}=$/);
    assert.match(r.keys.ok.public_key, /^[A-Za-z0-9+/]{43}=$/);
    assert.equal(typeof r.meta.ok, 'object', JSON.stringify(r.meta));
    assert.equal(r.meta.ok.client_version, '0.2.99');
    assert.deepEqual(r.set, { ok: null });
    assert.deepEqual(r.get, { ok: 'tok-1' });
    assert.deepEqual(r.del, { ok: null });
    assert.deepEqual(r.gone, { ok: null });
    assert.deepEqual(r.noValue, {
      err: 'invalid args `value` for command `secure_credential_set`: command secure_credential_set missing required key value',
    });
  });

  test('plugins: notifications without a server, scopes enforced', async () => {
    const r = await inPage(
      session,
      `const ipc = window.__TESMORA_IPC__;
       const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e) }));
       (async () => {
         done({
           notification: typeof window.Notification,
           permission: await settle(ipc.invoke('plugin:notification|is_permission_granted', {})),
           fetch: await settle(ipc.invoke('plugin:http|fetch', { url: 'http://www.tesmora.example/', method: 'GET', headers: [] })),
           open: await settle(ipc.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' })),
         });
       })();`,
    );
    assert.equal(r.notification, 'function');
    assert.deepEqual(r.permission, { ok: false }, 'no notification server here');
    assert.match(r.fetch.err, /not allowed by the HTTP scope/);
    assert.match(r.open.err, /not allowed by the opener scope/);
  });

  test('the page carries the policy and an inline script does not run', async () => {
    const policy = await inPage(
      session,
      `fetch('/index.html').then((r) => r.headers.get('content-security-policy')).then(done, (e) => done('error ' + e));`,
    );
    assert.match(policy, /^default-src 'self'; /);
    assert.match(policy, /script-src 'self' 'sha256-[A-Za-z0-9+/]+=*'/);

    const ran = await inPage(
      session,
      `window.__inlineRan = false;
       const s = document.createElement('script');
       s.textContent = 'window.__inlineRan = true;';
       document.body.appendChild(s);
       setTimeout(() => done(window.__inlineRan), 300);`,
    );
    assert.equal(ran, false);
  });

  test('a frame of another origin gets a refusal, never an answer, whatever it posts', async () => {
    await session.execute(
      `const f = document.createElement('iframe');
       f.id = 'foreign';
       f.setAttribute('sandbox', 'allow-scripts');
       f.srcdoc = '<p>foreign</p>';
       document.body.appendChild(f);`,
    );
    const frame = await waitFor(() => session.find('#foreign'), 'the frame');
    await session.switchToFrame(frame);
    let seen;
    try {
      // A 10 MB deeply nested payload behind a wrong token must be refused
      // without being read: the window stays free for our own page.
      seen = await inPage(
        session,
        `const out = { shim: typeof window.__TESMORA_IPC__, origin: String(window.origin), answers: [], refused: [] };
         const ch = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tesmora;
         if (!ch) { out.channel = 'none'; done(out); }
         else {
           const deep = '['.repeat(5e6) + ']'.repeat(5e6);
           const call = JSON.stringify({ cmd: 'plugin:app|version', args: {} });
           const messages = [['guess', call], ['guess', deep], [deep, call], JSON.stringify({ token: 'guess', cmd: 'plugin:app|version' }), {}, [], 'x'];
           Promise.all(messages.map((m) => ch.postMessage(m).then(
             (v) => out.answers.push(v), (e) => out.refused.push(String(e))))).then(() => done(out));
         }`,
      );
    } finally {
      await session.switchToFrame(null);
    }
    assert.equal(seen.shim, 'undefined', 'the bridge shim is for the top frame only');
    assert.deepEqual(seen.answers, [], `a foreign frame got an answer: ${JSON.stringify(seen.answers)}`);
    if (seen.channel !== 'none') {
      assert.equal(seen.refused.length, 7);
      for (const r of seen.refused) assert.match(r, /refused: not the application's own page/);
    }
    const probe = await inPage(session, `window.__TESMORA_IPC__.invoke('plugin:app|name', {}).then(done, (e) => done(String(e)));`);
    assert.equal(probe, 'TesmoraVPN');
  });

  test('our own page gets the real error of a malformed call, and invoke never throws', async () => {
    const r = await inPage(
      session,
      `const ipc = window.__TESMORA_IPC__;
       const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e) }));
       const cyclic = {}; cyclic.self = cyclic;
       let deep = 1; for (let i = 0; i < 40; i++) deep = [deep];
       (async () => {
         const out = {};
         try {
           const p = ipc.invoke('plugin:app|name', cyclic);
           out.returnedPromise = p instanceof Promise;
           out.cyclic = await settle(p);
         } catch (e) { out.threw = String(e); }
         out.bigint = await settle(ipc.invoke('plugin:app|name', { n: 1n }));
         out.notObject = await settle(ipc.invoke('plugin:app|name', 5));
         out.deep = await settle(ipc.invoke('plugin:app|name', { deep }));
         out.large = await settle(ipc.invoke('plugin:app|name', { pad: 'x'.repeat(5 * 1024 * 1024) }));
         out.after = await settle(ipc.invoke('plugin:app|name', {}));
         done(out);
       })();`,
    );
    assert.equal(r.threw, undefined);
    assert.equal(r.returnedPromise, true);
    assert.match(r.cyclic.err, /^cannot send command plugin:app\|name: /);
    assert.match(r.bigint.err, /^cannot send command plugin:app\|name: /);
    assert.deepEqual(r.notObject, { err: 'invalid args for command plugin:app|name: expected an object' });
    assert.deepEqual(r.deep, { err: 'bridge message nested too deeply: at most 32 levels' });
    assert.match(r.large.err, /^bridge message too large: \d+ bytes, at most 4194304$/);
    assert.deepEqual(r.after, { ok: 'TesmoraVPN' });
  });

  test('every response of the asset scheme carries the policy', async () => {
    const r = await inPage(
      session,
      `const script = document.querySelector('script[type="module"]').src;
       const style = document.querySelector('link[rel="stylesheet"]').href;
       Promise.all(['/index.html', script, style].map((u) => fetch(u).then((res) => res.headers.get('content-security-policy'))))
         .then(done, (e) => done('error ' + e));`,
    );
    assert.equal(r.length, 3);
    assert.match(r[0], /^default-src 'self'; /);
    assert.equal(r[1], r[0], 'script asset');
    assert.equal(r[2], r[0], 'style asset');
  });

  test('about:blank never replaces the page; a sandboxed frame cannot navigate it', async () => {
    await session.execute(`window.__kept = 'state';`);
    await session.execute(`window.location.href = 'about:blank';`);
    await new Promise((r) => setTimeout(r, 700));
    assert.deepEqual(await session.execute(`return [window.__kept, location.href];`), ['state', 'app://localhost/']);

    // Frames still get their empty document.
    const blank = await inPage(
      session,
      `const f = document.createElement('iframe');
       f.id = 'blank';
       f.src = 'about:blank';
       f.onload = () => { try { done(f.contentWindow.location.href); } catch (e) { done(String(e)); } };
       document.body.appendChild(f);`,
    );
    assert.equal(blank, 'about:blank');

    // A frame sandboxed as ours are (scripts and forms; no top navigation,
    // no popups, no same origin) cannot move or cover the page.
    await session.execute(
      `const f = document.createElement('iframe');
       f.id = 'boxed';
       f.setAttribute('sandbox', 'allow-scripts allow-forms');
       f.srcdoc = '<p>boxed</p>';
       document.body.appendChild(f);`,
    );
    await session.switchToFrame(await waitFor(() => session.find('#boxed'), 'the sandboxed frame'));
    let tried;
    try {
      tried = await session.execute(
        `const out = {};
         try { top.location.href = 'app://localhost/?moved'; out.top = 'no error'; } catch (e) { out.top = e.name; }
         try { out.popup = window.open('app://localhost/?popup') === null ? 'blocked' : 'opened'; } catch (e) { out.popup = e.name; }
         try { out.parent = typeof parent.__kept; } catch (e) { out.parent = e.name; }
         return out;`,
      );
    } finally {
      await session.switchToFrame(null);
    }
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(tried.parent, 'SecurityError', JSON.stringify(tried));
    assert.equal(tried.popup, 'blocked', JSON.stringify(tried));
    assert.deepEqual(await session.execute(`return [window.__kept, location.href];`), ['state', 'app://localhost/']);
  });

  test('top-level navigation away from the application is refused', async () => {
    // One host a sub-frame may show, one it may not: neither may replace the page.
    for (const url of ['https://www.tesmora.example/', 'https://elsewhere.example/']) {
      await session.execute(`window.location.href = arguments[0];`, [url]);
      await new Promise((r) => setTimeout(r, 700));
      const probe = await inPage(
        session,
        `window.__TESMORA_IPC__.invoke('plugin:app|name', {}).then((v) => done({ href: location.href, v }), (e) => done({ href: location.href, e: String(e) }));`,
      );
      assert.deepEqual(probe, { href: 'app://localhost/', v: 'TesmoraVPN' }, url);
      assert.match(await session.url(), /^app:\/\/localhost\//, url);
    }
  });

  test('an unknown path serves the start page', async () => {
    await session.navigate('app://localhost/settings/does-not-exist');
    const text = await waitFor(async () => session.text(await session.find('.brand h1')), 'the sign-in screen');
    assert.equal(text, 'TesmoraVPN');
    assert.equal(await session.title(), 'TesmoraVPN');
  });

  /** Whether a client or WebKit process of this run's data directory still runs (a zombie counts as gone). */
  function instanceRuns() {
    const mine = `XDG_DATA_HOME=${process.env.XDG_DATA_HOME}`;
    for (const pid of readdirSync('/proc').filter((n) => /^[0-9]+$/.test(n))) {
      try {
        const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
        const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
        if (stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'Z') continue;
        if (!/^(tesmoravpn|WebKitNetworkPr|WebKitWebProces)/.test(comm)) continue;
        if (readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(mine)) return true;
      } catch {
        // Gone meanwhile, or not ours to read.
      }
    }
    return false;
  }

  test('web storage lives in a private directory and survives a restart', async () => {
    const identifier = await inPage(session, `window.__TESMORA_IPC__.invoke('plugin:app|identifier', {}).then(done);`);
    const dir = join(process.env.XDG_DATA_HOME, identifier, 'webview');
    assert.equal(statSync(dir).mode & 0o777, 0o700, dir);

    await session.execute(`localStorage.setItem('tesmora_probe', 'kept');`);
    await session.close();
    // A restart is a new instance once the old one, and WebKit's storage
    // process that writes for it, have ended.
    await waitFor(async () => !instanceRuns(), 'the closed instance to end');
    session = await newSession(driverBase, bin, ['--automation']);
    await session.setTimeouts({ script: WAIT_MS, pageLoad: WAIT_MS });
    await waitFor(async () => (await session.url()).startsWith('app://localhost/'), 'the start page');
    assert.equal(await session.execute(`return localStorage.getItem('tesmora_probe');`), 'kept');
  });

  test('the window keeps within its minimum and maximum sizes', async () => {
    const small = await session.setRect({ width: 200, height: 300 });
    assert.ok(small.width >= 380 && small.height >= 720, `too small: ${JSON.stringify(small)}`);
    const large = await session.setRect({ width: 1000, height: 1000 });
    assert.ok(large.width <= 520, `too wide: ${JSON.stringify(large)}`);
    assert.ok(large.height > 860, `height should follow the screen: ${JSON.stringify(large)}`);
  });
});
