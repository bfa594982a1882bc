import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { setBridge } from '../bridge';
import type { WgTransferStats } from '../commands';
import { resetSessionForTests } from '../api/session';
import { setSender } from '../api/transport';
import { healthyStats, jwt, nowS, response, scriptHttp } from '../testing/fakes';
import { SIGNED_IN, fakeRoot } from '../testing/fakeRoot';
import { bannerShown, type RootState } from '../state/rootState';
import { heroPhase, statusBlock } from './homeView';
import { shellState } from '../state/storeSlice';
import { STATS_PERIOD_MS, startStatsPoll } from './statsPoll';
import { statusShownSticky } from './status';

// Every microtask the bridge and the HTTP fakes queue has run once a real
// macrotask comes round; the poll's own timers stay under the fake clock.
const realSetTimeout = globalThis.setTimeout;
const settle = () => new Promise<void>((resolve) => realSetTimeout(resolve, 0));

const FOLLOW_FAILED = "The network changed and the VPN couldn't follow it. Tap Restore internet, then connect again.";
const EARLIER = 'Connection timed out. Check your network and try again.';

type Answer = Partial<WgTransferStats>;

/** A healthy answer now; `drop` leaves fields out as an older native side would. */
function stats(over: Answer = {}, drop: Array<keyof WgTransferStats> = []): Answer {
  const a: Answer = healthyStats({ rx_bytes: 1200, tx_bytes: 3400, ...over });
  for (const k of drop) delete a[k];
  return a;
}

const SESSION: Partial<RootState> = {
  connected: true,
  connectionMode: 'wireguard',
  transport: 'udp',
  activePeerId: 'p1',
  dnsGateway: '10.8.0.1',
  dnsBlockedLatest: 7,
  dnsBlockedBaseline: 2,
  wgStats: stats({ rx_bytes: 1, tx_bytes: 1 }) as WgTransferStats,
};

function harness(state: Partial<RootState> = SESSION) {
  const pending: Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
  let asked = 0;
  setBridge({
    invoke(cmd) {
      if (cmd !== 'wireguard_stats') return Promise.reject(`Command ${cmd} not found`);
      asked += 1;
      return new Promise((resolve, reject) => pending.push({ resolve, reject }));
    },
  });
  const deleted: string[] = [];
  const http = scriptHttp();
  http.on('DELETE', '/api/v1/wg/peers/p1', () => {
    deleted.push('p1');
    return response(204);
  });
  const d = fakeRoot({ ...SIGNED_IN, ...state });
  const stop = startStatsPoll(d);
  /** Answers the newest outstanding call (the current polling's) and lets the poll act. */
  const answer = async (a: Answer | Error, which = pending.length - 1) => {
    const [call] = pending.splice(which, 1);
    if (!call) throw new Error('no wireguard_stats call is outstanding');
    if (a instanceof Error) call.reject(a.message);
    else call.resolve(a);
    await settle();
  };
  const hero = () => heroPhase({ ...d.store.get(), restorePending: false });
  return { d, s: () => d.store.get(), answer, pending, asked: () => asked, deleted, stop, hero };
}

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

describe('statistics answers', () => {
  const kept = { connected: true, activePeerId: 'p1', killSwitchBlocked: false, deleted: [] as string[] };
  const ended = { connected: false, activePeerId: '', reconnecting: false, sticky: true, deleted: ['p1'], stored: false };
  test.each<{
    name: string;
    answer: () => Answer;
    before?: Partial<RootState>;
    want: {
      connected: boolean;
      activePeerId: string;
      reconnecting?: boolean;
      status?: string;
      sticky?: boolean;
      killSwitchBlocked?: boolean;
      deleted: string[];
      stored?: boolean;
    };
  }>([
    {
      name: 'the follower repairs with the interface down: the session stays, "Reconnecting…" shows',
      answer: () => stats({ interface_up: false, underlay_notice: 'Reconnecting…', underlay_reconnecting: true }),
      want: { ...kept, reconnecting: true, status: 'Reconnecting…', sticky: false, stored: true },
    },
    {
      name: 'a "Reconnecting…" notice alone, padded, keeps the session while the tunnel is down',
      answer: () => stats({ interface_up: false, underlay_notice: '  reconnecting… \n' }),
      want: { ...kept, reconnecting: true, status: 'Reconnecting…', stored: true },
    },
    {
      name: 'stalled counts as repairing even with a fresh handshake',
      answer: () => stats({ stalled: true }),
      want: { ...kept, reconnecting: true, status: 'Reconnecting…', stored: true },
    },
    {
      name: "the follower couldn't follow: the session ends with its text, sticky, and Restore internet",
      answer: () => stats({ interface_up: false, underlay_notice: ` ${FOLLOW_FAILED} ` }),
      want: { ...ended, status: FOLLOW_FAILED, killSwitchBlocked: true },
    },
    {
      name: 'the follower gave up without a notice: "Tap to reconnect"',
      answer: () => stats({ interface_up: false, underlay_gave_up: true }),
      want: { ...ended, status: 'Tap to reconnect', killSwitchBlocked: false },
    },
    {
      name: 'giving up wins over a repair in the same answer',
      answer: () => stats({ underlay_gave_up: true, underlay_reconnecting: true, stalled: true }),
      want: { ...ended, status: 'Tap to reconnect', killSwitchBlocked: false },
    },
    {
      name: 'a native failure text is mapped for display before it sticks',
      answer: () => stats({ underlay_notice: 'os error 101' }),
      want: { ...ended, status: "Couldn't reconnect on this network. Check your connection and try again.", killSwitchBlocked: false },
    },
    {
      name: 'a stale handshake without repair flags: statistics show, the status is untouched',
      before: { statusMsg: EARLIER },
      answer: () => stats({ last_handshake_sec: nowS() - 200 }),
      want: { ...kept, reconnecting: false, status: EARLIER, sticky: false, stored: true },
    },
    {
      name: 'a missing path flag counts as a good path: a fresh tunnel is not being repaired',
      answer: () => stats({ underlay_reconnecting: true }, ['underlay_path_ok']),
      want: { ...kept, reconnecting: false, status: '', stored: true },
    },
    {
      name: 'a bad path makes the same answer a repair',
      answer: () => stats({ underlay_reconnecting: true, underlay_path_ok: false }),
      want: { ...kept, reconnecting: true, status: 'Reconnecting…', stored: true },
    },
    {
      name: 'a handshake 179 s old is still fresh',
      answer: () => stats({ underlay_reconnecting: true, last_handshake_sec: nowS() - 179 }),
      want: { ...kept, reconnecting: false, status: '', stored: true },
    },
    {
      name: 'a handshake exactly 180 s old is still fresh, as the native side counts it',
      answer: () => stats({ underlay_reconnecting: true, last_handshake_sec: nowS() - 180 }),
      want: { ...kept, reconnecting: false, status: '', stored: true },
    },
    {
      name: 'a handshake 181 s old is not',
      answer: () => stats({ underlay_reconnecting: true, last_handshake_sec: nowS() - 181 }),
      want: { ...kept, reconnecting: true, status: 'Reconnecting…', stored: true },
    },
    {
      name: 'a handshake from the future is not fresh',
      answer: () => stats({ underlay_reconnecting: true, last_handshake_sec: nowS() + 30 }),
      want: { ...kept, reconnecting: true, status: 'Reconnecting…', stored: true },
    },
    {
      name: 'flags count only when exactly true',
      answer: () => stats({ underlay_gave_up: 'true' as never, stalled: 1 as never, underlay_notice: 42 as never }),
      want: { ...kept, reconnecting: false, status: '', stored: true },
    },
    {
      name: 'an interface reported up only loosely is not healthy',
      answer: () => stats({ interface_up: 1 as never, underlay_reconnecting: true }),
      want: { ...kept, reconnecting: true, status: 'Reconnecting…', stored: true },
    },
  ])('$name', async ({ answer, before, want }) => {
    const h = harness({ ...SESSION, ...before });
    const given = answer();
    await h.answer(given);
    const s = h.s();
    expect(s.connected).toBe(want.connected);
    expect(s.activePeerId).toBe(want.activePeerId);
    if (want.reconnecting !== undefined) {
      expect(s.reconnecting).toBe(want.reconnecting);
      expect(h.d.work.reconnectActive).toBe(want.reconnecting);
      expect(h.hero()).toBe(want.reconnecting ? 'reconnecting' : want.connected ? 'protected' : 'ready');
    }
    if (want.status !== undefined) expect(s.statusMsg).toBe(want.status);
    if (want.sticky !== undefined) expect(statusShownSticky(s.statusMsg, s.statusSticky)).toBe(want.sticky);
    if (want.killSwitchBlocked !== undefined) {
      expect(s.killSwitchBlocked).toBe(want.killSwitchBlocked);
      expect(bannerShown(s)).toBe(want.killSwitchBlocked);
    }
    if (want.stored !== undefined) expect(s.wgStats).toBe(want.stored ? given : null);
    if (!want.connected) {
      expect(s).toMatchObject({ connectionMode: '', transport: '', dnsGateway: null, dnsBlockedLatest: null, dnsBlockedBaseline: null });
      await vi.waitFor(() => expect(h.deleted).toEqual(want.deleted));
      // Polling rests once the session is gone.
      const asked = h.asked();
      await vi.advanceTimersByTimeAsync(STATS_PERIOD_MS * 3);
      expect(h.asked()).toBe(asked);
    } else {
      expect(h.deleted).toEqual(want.deleted);
      expect(s.dnsGateway).toBe('10.8.0.1');
    }
    h.stop();
  });
});

describe('statistics poll sequences', () => {
  test('an answer that changes nothing shown leaves the state as it is; a new count or a new age redraws', async () => {
    const h = harness();
    const hs = nowS() - 150;
    await h.answer(stats({ last_handshake_sec: hs }));
    let shown = h.s();
    let redraws = 0;
    h.d.store.subscribe(() => (redraws += 1));
    // Rows: what changes before the next answer, and whether it redraws.
    const rows: Array<[string, number, () => Answer, boolean]> = [
      ['the same answer a poll later ("2m ago" both times)', STATS_PERIOD_MS, () => stats({ last_handshake_sec: hs }), false],
      ['the same answer once the age reads "3m ago"', 35_000, () => stats({ last_handshake_sec: hs }), true],
      ['more bytes received', STATS_PERIOD_MS, () => stats({ last_handshake_sec: hs, rx_bytes: 1300 }), true],
      ['the same again', STATS_PERIOD_MS, () => stats({ last_handshake_sec: hs, rx_bytes: 1300 }), false],
      ['a field left out', STATS_PERIOD_MS, () => stats({ last_handshake_sec: hs, rx_bytes: 1300 }, ['stalled']), true],
      ['a new handshake, its age in seconds', STATS_PERIOD_MS, () => stats({ last_handshake_sec: nowS() - 2, rx_bytes: 1300 }), true],
      ['the same a poll later, two seconds older', STATS_PERIOD_MS, () => stats({ last_handshake_sec: h.s().wgStats?.last_handshake_sec, rx_bytes: 1300 }), true],
    ];
    for (const [name, wait, answer, redraw] of rows) {
      await vi.advanceTimersByTimeAsync(wait);
      while (h.pending.length > 1) h.pending.shift();
      const before = redraws;
      await h.answer(answer());
      expect({ name, redraw: redraws > before }).toEqual({ name, redraw });
      expect({ name, kept: h.s().wgStats === shown.wgStats }).toEqual({ name, kept: !redraw });
      shown = h.s();
    }
    h.stop();
  });

  test('a repair by the native side shows, then the next healthy answer clears it', async () => {
    const h = harness();
    await h.answer(stats({ interface_up: false, underlay_notice: 'Reconnecting…' }));
    expect(h.hero()).toBe('reconnecting');
    expect(h.s().statusMsg).toBe('Reconnecting…');
    // The repair restarted the polling with a poll at once.
    expect(h.pending).toHaveLength(1);
    // Proven on the new path: a handshake made since the move was reported.
    const healthy = stats({ last_handshake_sec: nowS() });
    await h.answer(healthy);
    expect(h.hero()).toBe('protected');
    expect(h.s()).toMatchObject({ connected: true, reconnecting: false, statusMsg: '', statusSticky: false, wgStats: healthy });
    expect(h.d.work.reconnectActive).toBe(false);
    h.stop();
  });

  test.each<{ name: string; after: (moveSec: number) => Answer; proven: boolean }>([
    { name: 'a handshake from before the move, still fresh', after: (t) => stats({ last_handshake_sec: t - 60 }), proven: false },
    { name: 'the same, with the sent counter grown', after: (t) => stats({ last_handshake_sec: t - 60, tx_bytes: 999_999 }), proven: false },
    { name: 'a handshake at the second of the move', after: (t) => stats({ last_handshake_sec: t }), proven: true },
    { name: 'a handshake after it', after: (t) => stats({ last_handshake_sec: t + 3 }), proven: true },
    { name: 'data received after it, old handshake', after: (t) => stats({ last_handshake_sec: t - 60, rx_bytes: 1201 }), proven: true },
    { name: 'a received counter that is not a number', after: (t) => stats({ last_handshake_sec: t - 60, rx_bytes: '9999' as never }), proven: false },
  ])('after a move of the path, Home says Reconnecting… until the tunnel is proven on it: $name', async ({ after, proven }) => {
    const h = harness();
    const moveSec = nowS();
    await h.answer(stats({ last_handshake_sec: moveSec - 60, underlay_reconnecting: true, underlay_path_ok: false }));
    expect(h.hero()).toBe('reconnecting');
    // The native side now calls the tunnel healthy: its path is the recorded one and the handshake is under three minutes.
    await vi.advanceTimersByTimeAsync(STATS_PERIOD_MS * 2);
    await h.answer(after(moveSec));
    expect(h.hero()).toBe(proven ? 'protected' : 'reconnecting');
    expect(h.s()).toMatchObject({ connected: true, reconnecting: !proven, statusMsg: proven ? '' : 'Reconnecting…' });
    // Unproven, it stays so poll after poll until proof comes; then the session is Protected again.
    if (!proven) {
      await vi.advanceTimersByTimeAsync(STATS_PERIOD_MS);
      await h.answer(after(moveSec));
      expect(h.hero()).toBe('reconnecting');
      await vi.advanceTimersByTimeAsync(STATS_PERIOD_MS);
      await h.answer(stats({ last_handshake_sec: nowS() }));
      expect(h.hero()).toBe('protected');
    }
    expect(h.d.work.pathMove).toBeNull();
    h.stop();
  });

  test.each<[string, Answer, string]>([
    ['a tunnel stalled on the same network', stats({ stalled: true, last_handshake_sec: nowS() - 200 }), 'This network may be blocking VPN connections.'],
    ['a path the native side is moving', stats({ interface_up: false, underlay_reconnecting: true }), 'The network changed.'],
    ['a stall found while the path moves', stats({ stalled: true, underlay_reconnecting: true, underlay_path_ok: false }), 'The network changed.'],
  ])('the Reconnecting… card names what is repaired: %s', async (_name, answer, words) => {
    const h = harness();
    await h.answer(answer);
    const shell = shellState(h.s());
    const block = statusBlock({ ...shell, restorePending: false }, shell.transport, shell.repairStalled ? 'stalled' : 'moved');
    expect(block?.kicker).toBe('Reconnecting…');
    expect(block?.body.startsWith(words)).toBe(true);
    h.stop();
  });

  test('a proof asked for one session does not hold up the next', async () => {
    const h = harness();
    await h.answer(stats({ last_handshake_sec: nowS() - 60, underlay_reconnecting: true, underlay_path_ok: false }));
    expect(h.d.work.pathMove).not.toBeNull();
    h.d.store.set({ connected: false, reconnecting: false });
    expect(h.d.work.pathMove).toBeNull();
    h.stop();
  });

  test('after a repair, a stale answer without flags ends the repair but keeps the session', async () => {
    const h = harness();
    await h.answer(stats({ stalled: true }));
    expect(h.s().reconnecting).toBe(true);
    await h.answer(stats({ last_handshake_sec: nowS() - 500 }));
    expect(h.s()).toMatchObject({ connected: true, reconnecting: false, statusMsg: '' });
    expect(h.d.work.reconnectActive).toBe(false);
    h.stop();
  });

  test('a healthy answer leaves a sticky status that is not a repair alone', async () => {
    const h = harness({ ...SESSION, statusMsg: 'Tap to reconnect', statusSticky: true });
    await h.answer(stats());
    expect(h.s()).toMatchObject({ statusMsg: 'Tap to reconnect', statusSticky: true });
    h.stop();
  });

  test('polls at once and every period only while connected; a rejected call changes nothing', async () => {
    const h = harness({});
    expect(h.asked()).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
    h.d.store.set(SESSION);
    expect(h.asked()).toBe(1);
    await h.answer(new Error('wireguard_stats: no tunnel'));
    expect(h.s()).toMatchObject({ connected: true, statusMsg: '', wgStats: SESSION.wgStats });
    await vi.advanceTimersByTimeAsync(STATS_PERIOD_MS);
    expect(h.asked()).toBe(2);
    const later = stats({ rx_bytes: 99 });
    await h.answer(later);
    expect(h.s().wgStats).toBe(later);
    h.d.store.set({ connected: false });
    expect(vi.getTimerCount()).toBe(0);
    h.stop();
  });

  test('statistics, Shield counts and the DNS gateway go once neither connected nor reconnecting', () => {
    const h = harness();
    h.d.store.set({ reconnecting: true });
    h.d.store.set({ connected: false });
    expect(h.s()).toMatchObject({ wgStats: SESSION.wgStats, dnsGateway: '10.8.0.1', dnsBlockedLatest: 7 });
    h.d.store.set({ reconnecting: false });
    expect(h.s()).toMatchObject({ wgStats: null, dnsGateway: null, dnsBlockedLatest: null, dnsBlockedBaseline: null });
    h.stop();
  });

  test.each<{ name: string; meanwhile: (h: ReturnType<typeof harness>) => void }>([
    { name: 'the poll was stopped', meanwhile: (h) => h.stop() },
    { name: 'the polling restarted', meanwhile: (h) => h.d.store.set({ reconnecting: true }) },
    { name: 'the session went down', meanwhile: (h) => h.d.store.set({ connected: false }) },
    { name: 'a Disconnect runs', meanwhile: (h) => void (h.d.work.disconnectBusy = true) },
    { name: 'the user stopped the connection', meanwhile: (h) => void (h.d.work.userStopped = true) },
  ])('an answer is dropped when $name', async ({ meanwhile }) => {
    const h = harness();
    meanwhile(h);
    const before = h.s();
    await h.answer(stats({ underlay_gave_up: true, underlay_notice: FOLLOW_FAILED }), 0);
    const s = h.s();
    expect(s).toMatchObject({ statusMsg: before.statusMsg, killSwitchBlocked: false, activePeerId: before.activePeerId, wgStats: before.wgStats });
    expect(h.deleted).toEqual([]);
    h.stop();
  });
});
