import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { setBridge } from '../bridge';
import type { WgTransferStats } from '../commands';
import { resetSessionForTests } from '../api/session';
import { setSender } from '../api/transport';
import { healthyStats, jwt, nowS, response, scriptHttp, scriptNative, type Answer as HttpAnswer, type NativeAnswer } from '../testing/fakes';
import { SIGNED_IN, fakeRoot } from '../testing/fakeRoot';
import { signOut } from '../root/operations';
import type { RootDeps } from '../state/deps';
import type { RootState } from '../state/rootState';
import { onConnect, onDisconnect } from './attempt';
import { onDismissBlocked, shownCard, startBlockedDetector } from './blockedNetwork';
import { statusBlock } from './homeView';
import { TEXT_NO_HANDSHAKE } from './statusText';
import { keepLastError } from './lastError';
import { PEER_PERIOD_MS, startPeerPoll } from './peerPoll';
import { scheduleReconnect } from './reconnect';
import { startStatsPoll } from './statsPoll';
import { dismissStatus, keepStatusLife, statusShownSticky } from './status';
import { onReconnectToApply, onSwitchToStealth, reconnectToApplyShown } from './stealthSwitch';
import { startConnectWatchdog } from './watchdog';

// The session's health over time: a fake clock, a scripted native side and
// a scripted service, with every loop of the root running as it does in the
// window. One log holds what was sent, native and HTTP alike, in order.

const OK = { success: true, message: 'ok', mode: 'wireguard', peer_id: '' };
const FAILED = { ...OK, success: false, message: 'swap failed' };
const KEYS = { private_key: 'P'.repeat(43) + '=', public_key: 'Q'.repeat(43) + '=' };
const STEALTH_OFFER = { stealth_available: true, stealth_endpoint: 'edge.example.net:443', stealth_path_prefix: '/ws' };
const reply = (peer: string, over: Record<string, unknown> = {}) => ({
  peer_id: peer,
  assigned_ip: '10.8.0.2',
  dns_server: '10.8.0.1',
  server_public_key: 'S'.repeat(43) + '=',
  server_endpoint: 'vpn.example.net:51820',
  ...STEALTH_OFFER,
  ...over,
});

const healthy = (): WgTransferStats => healthyStats({ rx_bytes: 100, tx_bytes: 100 });

const SESSION: Partial<RootState> = { connected: true, connectionMode: 'wireguard', transport: 'udp', activePeerId: 'p1', dnsGateway: '10.8.0.1' };

interface Options {
  native?: Record<string, NativeAnswer>;
  state?: Partial<RootState>;
  /** Answers of the peer request, per peer; the last one stays. */
  peer?: Record<string, HttpAnswer[]>;
  /** Registration replies in order; the last one stays. */
  registrations?: unknown[];
  /** Loops to run besides the two polls. */
  loops?: Array<(d: RootDeps) => () => void>;
}

const BASE_NATIVE: Record<string, NativeAnswer> = {
  wireguard_available: true,
  generate_wg_keys: KEYS,
  desktop_device_metadata: {},
  recovery_open: OK,
  recovery_close: OK,
  recover_wireguard: OK,
  connect_wireguard: OK,
  disconnect_wireguard: OK,
  wireguard_stats: () => healthy(),
};

function harness(o: Options = {}) {
  const { log, calls, sent } = scriptNative({ ...BASE_NATIVE, ...o.native }, (cmd) => (cmd === 'wireguard_stats' ? null : cmd));
  const http = scriptHttp();
  http.on('GET', '/api/v1/wg/peers', { status: 200, body: { peers: [] } });
  const registrations = [...(o.registrations ?? [reply('p2'), reply('p3'), reply('p4'), reply('p5')])];
  http.on('POST', '/api/v1/wg/peers', () => {
    log.push('POST peers');
    const r = registrations.length > 1 ? registrations.shift() : registrations[0];
    return response(201, r);
  });
  for (const id of ['p1', 'p2', 'p3', 'p4', 'p5']) {
    http.on('DELETE', `/api/v1/wg/peers/${id}`, () => {
      log.push(`DELETE ${id}`);
      return response(204);
    });
    const answers = o.peer?.[id] ?? [{ status: 200 }];
    http.on(
      'GET',
      `/api/v1/wg/peers/${id}`,
      ...answers.map((a): HttpAnswer => (req) => {
        log.push(`GET ${id}`);
        if (a instanceof Error) throw a;
        if (typeof a === 'function') return a(req);
        return response(a.status);
      }),
    );
  }
  const d = fakeRoot({ ...SIGNED_IN, ...(o.state ?? SESSION) }, { startDisconnect: (root) => void onDisconnect(root) });
  const stops = [startStatsPoll(d), startPeerPoll(d), ...(o.loops ?? []).map((start) => start(d))];
  const configs = () =>
    calls.filter(([c]) => c === 'recover_wireguard' || c === 'connect_wireguard').map(([c, a]) => [c, (a['config'] as { stealth_endpoint: string }).stealth_endpoint]);
  return {
    d,
    s: () => d.store.get(),
    log,
    sent,
    configs,
    stop: () => stops.forEach((s) => s()),
    attempts: () => log.filter((e) => e === 'recover_wireguard' || e === 'connect_wireguard').length,
  };
}

/** Lets every queued promise and zero-delay timer run without moving the clock. */
const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  localStorage.clear();
  resetSessionForTests(jwt({ exp: nowS() + 3600 }), 'ref');
});
afterEach(() => {
  setSender(null);
  setBridge(null);
  vi.useRealTimers();
});

describe('peer poll', () => {
  test('a gone peer is repaired once at once through the recovery path; "alive" for the new peer releases the latch', async () => {
    const h = harness({ peer: { p1: [{ status: 404 }] } });
    await settle();
    expect(h.log).toEqual([
      'GET p1',
      'recovery_open',
      'DELETE p1',
      'wireguard_available',
      'generate_wg_keys',
      'desktop_device_metadata',
      'POST peers',
      'recover_wireguard',
      'recovery_close',
      // The new peer restarted the polling: its first pass asks at once.
      'GET p2',
    ]);
    expect(h.sent('recovery_close')).toEqual([{ releaseLock: true }]);
    expect(h.s()).toMatchObject({ connected: true, activePeerId: 'p2', reconnecting: false, statusMsg: '' });
    expect(h.d.work).toMatchObject({ peerGoneLatch: false, reconnectActive: false, retryIndex: 0 });
    h.stop();
  });

  test('a failed repair sticks "Tap to reconnect"; a later 404 shows it again without a second repair; "alive" lets it go', async () => {
    // The exception did not open: the attempt ends before it touches the session's peer.
    const h = harness({ native: { recovery_open: FAILED }, peer: { p1: [{ status: 404 }, { status: 404 }, { status: 200 }] } });
    const opens = () => h.log.filter((e) => e === 'recovery_open').length;
    await settle();
    expect(opens()).toBe(1);
    expect(h.s()).toMatchObject({ connected: true, activePeerId: 'p1', reconnecting: false, statusMsg: 'Tap to reconnect' });
    expect(statusShownSticky(h.s().statusMsg, h.s().statusSticky)).toBe(true);
    expect(h.d.work.peerGoneLatch).toBe(true);
    // The user dismisses it; the next pass finds the peer gone again.
    h.d.store.set({ statusMsg: '', statusSticky: false });
    await vi.advanceTimersByTimeAsync(PEER_PERIOD_MS);
    expect(h.s()).toMatchObject({ statusMsg: 'Tap to reconnect', statusSticky: true });
    expect(opens()).toBe(1);
    await vi.advanceTimersByTimeAsync(PEER_PERIOD_MS);
    expect(h.d.work.peerGoneLatch).toBe(false);
    expect(h.s().statusMsg).toBe('');
    h.stop();
  });

  test.each<[string, HttpAnswer]>([
    ['401', { status: 401 }],
    ['500', { status: 500 }],
    ['a failed request', new TypeError('network is unreachable')],
    ['an answer after 4 s', () => new Promise(() => undefined)],
  ])('%s changes nothing', async (_name, answer) => {
    const h = harness({ peer: { p1: [answer] }, state: { ...SESSION, statusMsg: 'Connected' } });
    await vi.advanceTimersByTimeAsync(4_000);
    await vi.advanceTimersByTimeAsync(PEER_PERIOD_MS);
    expect(h.log.filter((e) => e === 'GET p1')).toHaveLength(2);
    expect(h.attempts()).toBe(0);
    expect(h.s()).toMatchObject({ connected: true, activePeerId: 'p1', reconnecting: false });
    expect(h.d.work.peerGoneLatch).toBe(false);
    h.stop();
  });

  test('a lost session during a pass signs out locally and takes the tunnel down', async () => {
    resetSessionForTests(null, null);
    const h = harness();
    await settle();
    expect(h.s().user).toBeNull();
    expect(h.log).toContain('disconnect_wireguard');
    expect(h.s()).toMatchObject({ connected: false, activePeerId: '' });
    expect(h.attempts()).toBe(0);
    h.stop();
  });

  test('a 404 while the native side repairs the tunnel starts no second repair', async () => {
    const repairing = () => ({ ...healthy(), interface_up: false, underlay_notice: 'Reconnecting…', underlay_reconnecting: true });
    const h = harness({ native: { wireguard_stats: repairing }, peer: { p1: [{ status: 404 }] } });
    await settle();
    expect(h.s()).toMatchObject({ reconnecting: true, statusMsg: 'Reconnecting…' });
    await vi.advanceTimersByTimeAsync(PEER_PERIOD_MS * 2);
    expect(h.log.filter((e) => e === 'GET p1').length).toBeGreaterThanOrEqual(2);
    expect(h.attempts()).toBe(0);
    expect(h.d.work.peerGoneLatch).toBe(false);
    h.stop();
  });
});

function gate<T>() {
  let open!: (v: T) => void;
  const promise = new Promise<T>((r) => (open = r));
  return { promise, open };
}

describe('a moved tunnel awaiting its proof', () => {
  test.each<[string, (h: ReturnType<typeof harness>) => Promise<void>]>([
    ['a repair of a peer gone at the service still runs', async (h) => scheduleReconnect(h.d, { once: true })],
    ['Switch to Stealth still moves the session', async (h) => onSwitchToStealth(h.d)],
  ])('%s, and its proven bring-up ends the wait', async (_name, act) => {
    const h = harness({ native: { wireguard_stats: () => healthyStats({ rx_bytes: 100, tx_bytes: 100, last_handshake_sec: nowS() - 60 }) } });
    h.d.work.pathMove = { sinceSec: nowS() - 5, rxBytes: 100 };
    await vi.advanceTimersByTimeAsync(2_000);
    // Healthy by the old handshake, unproven on the new path: Home says Reconnecting…, no repair mark is held.
    expect(h.s()).toMatchObject({ connected: true, reconnecting: true, statusMsg: 'Reconnecting…' });
    expect(h.d.work.reconnectActive).toBe(false);
    h.log.length = 0;
    await act(h);
    await settle();
    expect(h.attempts()).toBe(1);
    expect(h.d.work.pathMove).toBeNull();
    expect(h.s()).toMatchObject({ connected: true, reconnecting: false, activePeerId: 'p2' });
    h.stop();
  });
});

describe('Reconnect to apply changed settings', () => {
  test.each<[string, Partial<RootState>, boolean]>([
    ['a change waits while connected', { settingsChanged: true }, true],
    ['nothing changed', { settingsChanged: false }, false],
    ['a repair already runs', { settingsChanged: true, reconnecting: true }, false],
    ['an attempt runs', { settingsChanged: true, connecting: true }, false],
    ['no session', { settingsChanged: true, connected: false }, false],
  ])('Home offers Reconnect when %s: %s', (_name, over, shown) => {
    expect(reconnectToApplyShown({ ...SESSION, connecting: false, reconnecting: false, settingsChanged: false, ...over } as RootState)).toBe(shown);
  });

  test('Reconnect brings the session up again in place over the new choice; the change no longer waits', async () => {
    const h = harness({ state: { ...SESSION, settingsChanged: true, transportChoice: 'stealth', excludeLan: true } });
    await settle();
    h.log.length = 0;
    await onReconnectToApply(h.d);
    // The kill switch stays up throughout: a swap inside the running tunnel, never a disconnect.
    expect(h.log).toEqual(['recovery_open', 'DELETE p1', 'wireguard_available', 'generate_wg_keys', 'desktop_device_metadata', 'POST peers', 'recover_wireguard', 'recovery_close']);
    expect(h.configs()).toEqual([['recover_wireguard', 'edge.example.net:443']]);
    expect(h.s()).toMatchObject({ connected: true, transport: 'stealth', activePeerId: 'p2', settingsChanged: false, reconnecting: false });
    expect(reconnectToApplyShown(h.s())).toBe(false);
    // Asked again with nothing waiting, it does nothing.
    h.log.length = 0;
    await onReconnectToApply(h.d);
    expect(h.log).toEqual([]);
    h.stop();
  });
});

describe('Switch to Stealth', () => {
  test('while connected: the choice is kept and the session is repaired over Stealth in place', async () => {
    const h = harness();
    await settle();
    h.log.length = 0;
    await onSwitchToStealth(h.d);
    expect(h.log).toEqual([
      'recovery_open',
      'DELETE p1',
      'wireguard_available',
      'generate_wg_keys',
      'desktop_device_metadata',
      'POST peers',
      'recover_wireguard',
      'recovery_close',
    ]);
    expect(h.configs()).toEqual([['recover_wireguard', 'edge.example.net:443']]);
    expect(localStorage.getItem('tesmora_stealth_mode')).toBe('stealth');
    const s = h.s();
    expect(s).toMatchObject({ transportChoice: 'stealth', transport: 'stealth', connected: true, activePeerId: 'p2', reconnecting: false, statusMsg: '' });
    expect(statusBlock({ ...s, connecting: false, restorePending: false }, s.transport)?.chip).toBe('Stealth');
    h.stop();
  });

  test('during a plain connect: nothing changes until it ends, then a connect over Stealth starts', async () => {
    const first = gate<unknown>();
    let n = 0;
    const h = harness({ state: {}, native: { connect_wireguard: () => (++n === 1 ? first.promise : OK) } });
    const click = onConnect(h.d);
    await vi.waitFor(() => expect(h.log).toContain('connect_wireguard'));
    const before = h.log.length;
    await onSwitchToStealth(h.d);
    expect(h.log).toHaveLength(before);
    first.open(OK);
    await click;
    await settle();
    expect(h.configs()).toEqual([
      ['connect_wireguard', ''],
      ['connect_wireguard', 'edge.example.net:443'],
    ]);
    expect(h.s()).toMatchObject({ connected: true, transport: 'stealth', activePeerId: 'p3' });
    h.stop();
  });

  test('after a connect that got no handshake over UDP: the card offers Stealth, the failure stays, the switch connects over Stealth', async () => {
    const handshake = 'WireGuard handshake with the VPN server failed; normal internet was left unchanged';
    let n = 0;
    const h = harness({
      state: {},
      native: { recovery_close: OK, connect_wireguard: () => (++n === 1 ? { ...OK, success: false, message: `privilege operation failed: ${handshake}` } : OK) },
      loops: [startBlockedDetector, (d) => keepStatusLife(d.store)],
    });
    await onConnect(h.d);
    // The attempt gave up within seconds, long before the detector's 10 s.
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.s()).toMatchObject({ connected: false, statusMsg: TEXT_NO_HANDSHAKE, statusSticky: true });
    expect(shownCard(h.s())).toEqual({ visible: true, offerStealth: true, suggestOtherNetwork: false });
    h.log.length = 0;
    await onSwitchToStealth(h.d);
    await settle();
    // One plain connect over Stealth: one password prompt, as any connect has.
    expect(h.log.filter((e) => e === 'connect_wireguard')).toHaveLength(1);
    expect(h.configs().at(-1)).toEqual(['connect_wireguard', 'edge.example.net:443']);
    expect(h.s()).toMatchObject({ connected: true, transport: 'stealth', transportChoice: 'stealth', statusMsg: '', blockedAfterFailure: false });
    expect(shownCard(h.s()).visible).toBe(false);
    h.stop();
  });

  test.each([
    ['the card', (d: RootDeps) => onDismissBlocked(d)],
    ['the message', (d: RootDeps) => dismissStatus(d.store)],
  ])("dismissing %s after such a failure ends both; Connect afterwards stays over UDP", async (_what, dismiss) => {
    const handshake = 'WireGuard handshake with the VPN server failed; normal internet was left unchanged';
    const h = harness({
      state: {},
      native: { recovery_close: OK, connect_wireguard: { ...OK, success: false, message: `privilege operation failed: ${handshake}` } },
      loops: [startBlockedDetector],
    });
    await onConnect(h.d);
    expect(shownCard(h.s()).visible).toBe(true);
    dismiss(h.d);
    await settle();
    expect(shownCard(h.s()).visible).toBe(false);
    expect(h.s()).toMatchObject({ statusMsg: '', transportChoice: 'auto' });
    // A new attempt that fails alike offers it again.
    await onConnect(h.d);
    expect(h.configs().map(([, stealth]) => stealth)).toEqual(['', '']);
    expect(shownCard(h.s()).visible).toBe(true);
    h.stop();
  });

  test('with nothing running it only keeps the choice', async () => {
    const h = harness({ state: {} });
    await onSwitchToStealth(h.d);
    expect(h.log).toEqual([]);
    expect(h.s()).toMatchObject({ transportChoice: 'stealth', reconnecting: false });
    h.stop();
  });

  test('a failed switch retries after 5 s and 15 s more, then sticks "Tap to reconnect"; a healthy old tunnel and a gone peer do not cut the series short', async () => {
    // The exception never opens, so each attempt ends before touching the session's peer.
    const h = harness({ native: { recovery_open: { ...OK, success: false } }, peer: { p1: [{ status: 200 }, { status: 404 }, { status: 200 }] } });
    await settle();
    const opens = () => h.log.filter((e) => e === 'recovery_open').length;
    await onSwitchToStealth(h.d);
    expect(opens()).toBe(1);
    await vi.advanceTimersByTimeAsync(4_999);
    // Healthy statistics answers of the old tunnel arrived meanwhile.
    expect(opens()).toBe(1);
    expect(h.s()).toMatchObject({ reconnecting: true, statusMsg: 'Reconnecting…' });
    expect(h.d.work.reconnectActive).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(opens()).toBe(2);
    expect(h.d.work.peerGoneLatch).toBe(false);
    await vi.advanceTimersByTimeAsync(14_999);
    expect(opens()).toBe(2);
    expect(h.s().statusMsg).toBe('Reconnecting…');
    await vi.advanceTimersByTimeAsync(1);
    expect(opens()).toBe(3);
    expect(h.s()).toMatchObject({ reconnecting: false, statusMsg: 'Tap to reconnect', statusSticky: true, connected: true });
    expect(h.d.work).toMatchObject({ reconnectActive: false, retryIndex: 2 });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(opens()).toBe(3);
    h.stop();
  });

  test('after a failed recovery the session keeps its own transport, and the next attempt takes the user\'s choice', async () => {
    const h = harness({ registrations: [reply('p2', { stealth_available: false }), reply('p3')] });
    await settle();
    await onSwitchToStealth(h.d);
    // The node offered no Stealth: the tunnel still runs over UDP.
    expect(h.s()).toMatchObject({ connected: true, transport: 'udp', statusMsg: 'Reconnecting…' });
    expect(statusBlock({ ...h.s(), statusMsg: '', restorePending: false }, h.s().transport)?.chip).toBe('Direct UDP');
    // The user goes back to UDP before the retry.
    h.d.store.set({ transportChoice: 'udp' });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(h.configs()).toEqual([['recover_wireguard', '']]);
    expect(h.s()).toMatchObject({ connected: true, transport: 'udp', activePeerId: 'p3', reconnecting: false, statusMsg: '' });
    h.stop();
  });
});

describe('scheduleReconnect', () => {
  test('does nothing while a repair is marked, the user stopped, or an attempt runs', () => {
    for (const set of [(d: RootDeps) => (d.work.reconnectActive = true), (d: RootDeps) => (d.work.userStopped = true), (d: RootDeps) => d.store.set({ connecting: true })]) {
      const h = harness();
      set(h.d);
      const before = h.s().statusMsg;
      scheduleReconnect(h.d, { once: true });
      expect(h.d.work.reconnectTimer).toBeNull();
      expect(h.s().statusMsg).toBe(before);
      h.stop();
    }
  });
});

describe('nothing runs without a session', () => {
  const everyLoop = [startConnectWatchdog, startBlockedDetector, (d: RootDeps) => keepStatusLife(d.store), (d: RootDeps) => keepLastError(d.store)];

  test('signed in but disconnected: no timer, no call, no request', async () => {
    const h = harness({ state: {}, loops: everyLoop });
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.sent('wireguard_stats')).toEqual([]);
    expect(h.log).toEqual([]);
    h.stop();
  });

  test.each<[string, (h: ReturnType<typeof harness>) => Promise<unknown> | void]>([
    ['Disconnect', (h) => onDisconnect(h.d)],
    ['sign-out', (h) => signOut(h.d)],
    ['the native side gave up', async (h) => {
      h.d.store.set({ statusMsg: '' });
      await vi.advanceTimersByTimeAsync(1_500);
    }],
  ])('every timer stops when the session ends by %s, a pending retry included', async (_name, end) => {
    let gaveUp = false;
    const stats = () => (gaveUp ? { ...healthy(), underlay_gave_up: true } : healthy());
    // Without the last-error keeper: the test DOM's storage event takes a timer of its own.
    const h = harness({ native: { recovery_open: { ...OK, success: false }, wireguard_stats: stats }, loops: everyLoop.slice(0, 3) });
    await settle();
    await onSwitchToStealth(h.d);
    // A retry is pending, both polls and the detector run.
    expect(h.d.work.reconnectTimer).not.toBeNull();
    expect(vi.getTimerCount()).toBeGreaterThanOrEqual(4);
    gaveUp = true;
    await end(h);
    await settle();
    expect(h.s()).toMatchObject({ connected: false, reconnecting: false });
    expect(h.d.work.reconnectActive).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
    const opens = h.log.filter((e) => e === 'recovery_open').length;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.log.filter((e) => e === 'recovery_open')).toHaveLength(opens);
    h.stop();
  });
});
