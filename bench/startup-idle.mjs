// Part of bench/startup (bench/startup-idle.sh sets the scene): signs up on
// the stand-in service, then measures the client's CPU time over quiet
// windows: on Home, then connected through the real bring-up (where the
// statistics poll runs every 1.5 s) with the window focused (the hero
// breathes), not focused, and unmapped as a window manager does on
// minimising, then on the network map focused and not focused. Xvfb runs
// without a window manager, so focus is moved straight on the X server (to
// the client's window, or to no window, as when the user works in another
// program) and the page's own view of it (document.hasFocus(), the
// visibility) is read back before each window. Nothing is sent to the window
// while a window is measured. Each window also names its busiest threads
// with their run time and wake-ups, which tell a poll from a paint. Screenshots
// of Home go to ARTIFACTS.
import { execFileSync, spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { findElement, freePort, newSession, openDrawerRow, saveWindowShot, waitFor, waitForDriver } from './webdriver.mjs';

const bin = process.env.TESMORA_BIN;
const artifacts = process.env.TESMORA_ARTIFACTS;
const seconds = Number(process.env.TESMORA_IDLE_SECONDS);
// How long a window out of focus rests before its settled figure: the
// first seconds after the focus leaves still pay for the focused phase
// (its garbage collected, its caches trimmed).
const settleSeconds = Number(process.env.TESMORA_IDLE_SETTLE_SECONDS ?? '60');
const CONNECT_WAIT_MS = 120_000;
const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** stat fields of a process after its name (which may hold spaces), or null once it is gone. */
function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return text.slice(text.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}
const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
};

/** Every process under ROOT, ROOT first. */
function tree(root) {
  const parent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const f = stat(name);
    if (f) parent.set(Number(name), Number(f[1]));
  }
  const out = [root];
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, ppid] of parent) {
      if (!out.includes(pid) && out.includes(ppid)) {
        out.push(pid);
        grew = true;
      }
    }
  }
  return out;
}

/** utime + stime in clock ticks of each process under ROOT. */
function cpuTicks(root) {
  const ticks = new Map();
  for (const pid of tree(root)) {
    const f = stat(pid);
    if (f) ticks.set(pid, Number(f[11]) + Number(f[12]));
  }
  return ticks;
}

/**
 * Each thread under ROOT by process and thread name: its run time in
 * nanoseconds (schedstat) and how often it went to sleep on its own (its
 * voluntary context switches, each one a wake-up to come). Threads that end
 * inside a window are missing from its breakdown, not from its totals.
 */
function threads(root) {
  const out = new Map();
  for (const pid of tree(root)) {
    let tids = [];
    try {
      tids = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tids) {
      try {
        const dir = `/proc/${pid}/task/${tid}`;
        const ns = Number(readFileSync(`${dir}/schedstat`, 'utf8').split(' ')[0]);
        const sleeps = Number(/^voluntary_ctxt_switches:\s*(\d+)/m.exec(readFileSync(`${dir}/status`, 'utf8'))?.[1] ?? 0);
        out.set(`${pid}/${tid}`, { name: `${comm(pid)}:${readFileSync(`${dir}/comm`, 'utf8').trim()}`, ns, sleeps });
      } catch {
        // gone meanwhile
      }
    }
  }
  return out;
}

/** The busiest thread names of a window: where its time went and what woke. */
function printThreads(before, after, wall) {
  const byName = new Map();
  for (const [key, a] of after) {
    const b = before.get(key) ?? { ns: 0, sleeps: 0 };
    const sum = byName.get(a.name) ?? { ns: 0, sleeps: 0 };
    byName.set(a.name, { ns: sum.ns + a.ns - b.ns, sleeps: sum.sleeps + a.sleeps - b.sleeps });
  }
  const rows = [...byName].filter(([, t]) => t.ns > 0).sort((x, y) => y[1].ns - x[1].ns);
  for (const [name, t] of rows.slice(0, 8)) {
    console.log(`      thread ${name.padEnd(36)} ${(t.ns / 1e6).toFixed(1).padStart(7)} ms, ${(t.sleeps / wall).toFixed(1).padStart(5)} wake-ups/s`);
  }
}

/**
 * utime + stime of each process under the ROOTS, and of the children each
 * has waited for (the short programs a poll or a publisher runs: `ip`, `wg`,
 * `curl`, `sleep`), in clock ticks.
 */
function sessionTicks(roots) {
  const ticks = new Map();
  for (const root of roots) {
    for (const pid of tree(root)) {
      const f = stat(pid);
      if (f) ticks.set(pid, Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]));
    }
  }
  return ticks;
}

/**
 * The root side of the session: the engine and the handshake publisher, from
 * their pid files (the publisher's is root's alone; startup-idle.sh keeps a
 * copy beside this file).
 */
function sessionRootPids() {
  const dir = `/var/lib/tesmoravpn/state/${process.getuid()}`;
  const pids = [];
  for (const file of [join(dir, 'wireguard-go.pid'), join(artifacts, 'handshake.pid')]) {
    const name = file.split('/').pop();
    try {
      const pid = Number(readFileSync(file, 'utf8').trim());
      if (Number.isInteger(pid) && pid > 1 && stat(pid)) pids.push(pid);
      else console.log(`      ${name}: no running process`);
    } catch (err) {
      console.log(`      ${name}: unreadable (${err instanceof Error ? err.message : String(err)})`);
    }
  }
  return pids;
}

// Counts the animation frames the page asks for (CSS animations are not
// among them), read and reset around each window: what the page does on its
// own while nothing is sent to it.
const COUNT_FRAMES = `
  if (!window.benchFrames) {
    const ask = window.requestAnimationFrame.bind(window);
    window.benchFrames = { asked: 0 };
    window.requestAnimationFrame = (cb) => { window.benchFrames.asked++; return ask(cb); };
  }
  const asked = window.benchFrames.asked;
  window.benchFrames.asked = 0;
  return asked;`;
let page = null;

/** CPU use over a quiet window of SECONDS, in percent of one core: the client's own process and its whole tree. */
async function measure(root, label, target, sessionRoots = []) {
  await page?.execute(COUNT_FRAMES);
  const before = cpuTicks(root);
  const beforeThreads = threads(root);
  const beforeSession = sessionTicks([root, ...sessionRoots]);
  const t0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  const after = cpuTicks(root);
  const afterThreads = threads(root);
  const afterSession = sessionTicks([root, ...sessionRoots]);
  const used = (pid) => ((after.get(pid) ?? before.get(pid) ?? 0) - (before.get(pid) ?? 0)) / TICKS;
  const parts = [...new Set([...before.keys(), ...after.keys()])].map((pid) => ({ pid, name: comm(pid), s: used(pid) }));
  const total = parts.reduce((sum, p) => sum + p.s, 0);
  const pct = (s) => ((100 * s) / wall).toFixed(3);
  const frames = page ? await page.execute(COUNT_FRAMES).catch(() => null) : null;
  console.log(
    `  ${label.padEnd(40)} client process ${pct(used(root))} %   all client processes ${pct(total)} %   (${target})${frames === null ? '' : `   page asked for ${(frames / wall).toFixed(1)} frames/s`}`,
  );
  for (const p of parts) if (p.s > 0) console.log(`      ${p.name} (${p.pid}): ${p.s.toFixed(2)} s CPU in ${wall.toFixed(1)} s`);
  printThreads(beforeThreads, afterThreads, wall);
  if (sessionRoots.length === 0) return;
  const usedSession = (pid) => ((afterSession.get(pid) ?? beforeSession.get(pid) ?? 0) - (beforeSession.get(pid) ?? 0)) / TICKS;
  const whole = [...new Set([...beforeSession.keys(), ...afterSession.keys()])].map((pid) => ({ pid, name: comm(pid), s: usedSession(pid) }));
  const sum = whole.reduce((acc, p) => acc + p.s, 0);
  console.log(
    `  ${'  whole session:'.padEnd(40)} ${pct(sum)} % of a core (client, web processes, watcher and statistics poll with the programs they ran, engine, handshake publisher; target <= 0.5 %)`,
  );
  for (const p of whole) if (p.s > 0) console.log(`      ${p.name} (${p.pid}): ${p.s.toFixed(2)} s CPU in ${wall.toFixed(1)} s`);
}

// Unmaps or maps the client's top-level window (what a window manager does
// on minimising and restoring), or gives the keyboard focus to it or to no
// window (what one does when the user turns to another program). Xvfb runs
// without a window manager, so this goes straight to the X server (Xlib
// through Python's ctypes: nothing to install).
const X_WINDOW = `
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
for f in (x.XUnmapWindow, x.XMapWindow):
    f.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
x.XFlush.argtypes = x.XCloseDisplay.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(None)
if not d:
    sys.exit("no display")
op, win = sys.argv[1], int(sys.argv[2], 16)
if op == "unmap":
    x.XUnmapWindow(d, win)
elif op == "map":
    x.XMapWindow(d, win)
elif op == "focus":
    x.XSetInputFocus(d, win, 1, 0)  # RevertToPointerRoot, CurrentTime
else:
    x.XSetInputFocus(d, 0, 0, 0)  # no window, RevertToNone, CurrentTime
x.XFlush(d)
x.XCloseDisplay(d)
`;
function xWindow(op) {
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  const id = /^\s*0x([0-9a-f]+) "TesmoraVPN":/m.exec(tree)?.[1];
  if (!id) throw new Error('the client window is not on the display');
  execFileSync('python3', ['-c', X_WINDOW, op, id]);
}

const port = await freePort();
const driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'ignore', 'inherit'] });
let session;
try {
  const base = `http://127.0.0.1:${port}`;
  await waitForDriver(base);
  session = await newSession(base, bin, ['--automation']);
  await session.setTimeouts({ script: 20_000, pageLoad: 20_000 });
  page = session;
  await waitFor(async () => (await session.url()).startsWith('app://localhost/'), 'the start page');
  const client = await waitFor(() => tree(driver.pid).find((pid) => pid !== driver.pid && comm(pid) === 'tesmoravpn'), 'the client process');

  const el = (css, text, what, timeoutMs) => findElement(session, css, text, what, timeoutMs);
  const click = async (css, text) => session.click(await el(css, text));
  const visibleText = () => session.execute('return document.body.innerText;');
  const statusText = () => session.execute(`const m = document.querySelector('.status-msg'); return m ? m.textContent : '';`);
  const screenshot = (name) => saveWindowShot(session, join(artifacts, name));

  await click('[role="tab"]', 'Sign up');
  await click('button', 'Skip email — create anonymous account');
  await click('button[type="submit"]', 'Create anonymous account');
  await waitFor(async () => (await visibleText()).includes('Your Account ID'), 'the account ID');
  await click('button', 'Continue');
  await waitFor(async () => (await visibleText()).includes('Not connected'), 'Home');
  await screenshot('bench-home.png');
  const reduced = await session.execute("return matchMedia('(prefers-reduced-motion: reduce)').matches;");
  const composited = process.env.WEBKIT_DISABLE_COMPOSITING_MODE ? 'off' : 'on';
  console.log(`  compositing ${composited}, reduced motion ${reduced ? 'preferred' : 'not preferred'}`);
  const still = reduced ? 'target <= 1 %: reduced motion, nothing moves' : null;

  // What the page itself sees of the window: the motion rules go by this.
  const pageView = () =>
    session.execute(
      "return { focused: document.hasFocus(), visible: document.visibilityState, resting: document.documentElement.classList.contains('window-resting') };",
    );
  const show = (v) => `page sees focus ${v.focused ? 'yes' : 'no'}, ${v.visible}, resting class ${v.resting ? 'on' : 'off'}`;
  /** Moves the X focus and waits for the page to see it; says so when it does not. */
  const setFocus = async (focused) => {
    xWindow(focused ? 'focus' : 'unfocus');
    let view;
    try {
      view = await waitFor(async () => {
        const v = await pageView();
        return v.focused === focused ? v : null;
      }, `the page to see the window ${focused ? 'focused' : 'not focused'}`, 10_000);
    } catch {
      view = await pageView();
      console.log(`  the page did not see the focus move (${show(view)})`);
      return;
    }
    // The resting class follows a moment after the focus; a client without it never shows it.
    view = await waitFor(
      async () => {
        const v = await pageView();
        return v.resting === !focused ? v : null;
      },
      'the resting class',
      2_000,
    ).catch(() => view);
    console.log(`  window ${focused ? 'focused' : 'not focused'}: ${show(view)}`);
  };
  const quiet = () => sleep(3000);

  await setFocus(true);
  await quiet();
  await measure(client, 'Home, not connected, focused:', still ?? 'target <= 0.5 %: nothing moves');

  await click('button.hero-circle', 'Connect');
  const done = await waitFor(
    async () => ((await visibleText()).includes('CONNECTION SECURED') ? 'up' : (await statusText()) || null),
    'the attempt to end',
    CONNECT_WAIT_MS,
  );
  if (done !== 'up') {
    console.log(`  connected: not reached; the attempt ended with "${done}"`);
    await screenshot('bench-home-connect-failed.png');
  } else {
    await screenshot('bench-home-connected.png');
    await setFocus(true);
    await quiet();
    await measure(client, 'Home, connected, focused:', still ?? 'the hero breathes');
    await screenshot('bench-home-connected-idle.png');
    await setFocus(false);
    await quiet();
    await measure(client, 'Home, connected, not focused:', 'right after the focus left');
    await sleep(settleSeconds * 1000);
    await measure(client, `  the same, ${settleSeconds} s later:`, 'target <= 1 %');
    xWindow('unmap');
    try {
      await waitFor(async () => (await pageView()).visible === 'hidden', 'the page to be hidden', 10_000);
      console.log('  window unmapped: page hidden');
    } catch {
      console.log(`  window unmapped: ${show(await pageView())}`);
    }
    await quiet();
    await measure(client, 'connected, window minimised:', 'target <= 0.5 %', sessionRootPids());
    xWindow('map');
    await setFocus(true);
    await openDrawerRow(session, 'Network map');
    await waitFor(async () => (await visibleText()).includes('Server location'), 'the network map');
    await screenshot('bench-network-map-connected.png');
    await quiet();
    await measure(client, 'network map, connected, focused:', still ?? 'the pulse runs');
    await setFocus(false);
    await quiet();
    await measure(client, 'network map, connected, not focused:', 'right after the focus left');
    await sleep(settleSeconds * 1000);
    await measure(client, `  the same, ${settleSeconds} s later:`, 'target <= 1 %');
  }
} catch (err) {
  console.error(`startup-bench: ${err instanceof Error ? err.message : String(err)}`);
  process.exitCode = 1;
} finally {
  await session?.close().catch(() => {});
  driver.kill();
}
