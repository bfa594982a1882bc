import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { WgTransferStats } from '../commands';
import type { RootState } from '../state/rootState';
import { healthyStats } from '../testing/fakes';
import { fakeStore, fakeRoot } from '../testing/fakeRoot';
import { freshBlockedClock } from '../state/deps';
import { BLOCKED_PERIOD_MS, blockedInput, startBlockedDetector } from './blockedNetwork';

// The detector as the root runs it: the store's flags and statistics change
// on a fake clock, and the card's state is read back from the store.

const nowSec = () => Math.floor(Date.now() / 1000);
const stats = (rx: number, handshakeAgoSec: number | null): WgTransferStats =>
  healthyStats({ rx_bytes: rx, tx_bytes: 0, last_handshake_sec: handshakeAgoSec === null ? 0 : nowSec() - handshakeAgoSec });

function harness(state: Partial<RootState>) {
  const d = fakeRoot(state);
  const stop = startBlockedDetector(d);
  return { d, card: () => d.store.get().blocked, stop };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
});
afterEach(() => vi.useRealTimers());

const HIDDEN = { visible: false, offerStealth: false, suggestOtherNetwork: false };
const OFFER = { visible: true, offerStealth: true, suggestOtherNetwork: false };
const HINT_ONLY = { visible: true, offerStealth: false, suggestOtherNetwork: true };

describe('the card over a stall', () => {
  test.each<{ name: string; state: Partial<RootState>; at9s: typeof HIDDEN; at10s: typeof HIDDEN }>([
    { name: 'a plain connect still at the password prompt, online', state: { connecting: true }, at9s: HIDDEN, at10s: OFFER },
    { name: 'the web view offline', state: { connecting: true, online: false }, at9s: HIDDEN, at10s: HIDDEN },
    { name: 'the choice is already Stealth', state: { connecting: true, transportChoice: 'stealth' }, at9s: HIDDEN, at10s: HINT_ONLY },
    { name: 'a session over Stealth with a stale handshake', state: { connected: true, transport: 'stealth', wgStats: stats(50, 400) }, at9s: HIDDEN, at10s: HINT_ONLY },
    { name: 'a session with a fresh handshake', state: { connected: true, transport: 'udp', wgStats: stats(50, 5) }, at9s: HIDDEN, at10s: HIDDEN },
    // A link down or no route out: no network to blame, and Stealth would not help.
    {
      name: 'a session with no physical network at all, the web view still online',
      state: { connected: true, transport: 'udp', wgStats: { ...stats(50, 400), underlay_present: false } },
      at9s: HIDDEN,
      at10s: HIDDEN,
    },
    { name: 'a session whose network is there, stale', state: { connected: true, transport: 'udp', wgStats: { ...stats(50, 400), underlay_present: true } }, at9s: HIDDEN, at10s: OFFER },
  ])('$name', async ({ state, at9s, at10s }) => {
    const h = harness(state);
    await vi.advanceTimersByTimeAsync(9_500);
    expect(h.card()).toEqual(at9s);
    await vi.advanceTimersByTimeAsync(500);
    expect(h.card()).toEqual(at10s);
    h.stop();
  });

  test.each([
    [179, true],
    [180, true],
    [181, false],
  ])('a handshake %i s old counts as fresh: %s, as on the native side', (ageSec, fresh) => {
    const nowMs = Date.now();
    const s = fakeStore({ connected: true, wgStats: healthyStats({ last_handshake_sec: Math.floor(nowMs / 1000) - ageSec }) }).get();
    expect(blockedInput(s, freshBlockedClock(), 0, nowMs).handshakeOk).toBe(fresh);
  });

  test('a counter that grows every few seconds keeps restarting the count', async () => {
    const h = harness({ connected: true, transport: 'udp', wgStats: stats(0, 400) });
    for (let i = 1; i <= 10; i++) {
      await vi.advanceTimersByTimeAsync(3_000);
      h.d.store.set({ wgStats: stats(i * 100, 400) });
      expect(h.card().visible).toBe(false);
    }
    h.stop();
  });

  test('a shown card ends at the second rise in a row, not the first', async () => {
    const h = harness({ connected: true, transport: 'udp', wgStats: stats(0, 400) });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.card()).toEqual(OFFER);
    h.d.store.set({ wgStats: stats(10, 400) });
    expect(h.card()).toEqual(OFFER);
    await vi.advanceTimersByTimeAsync(BLOCKED_PERIOD_MS);
    expect(h.card()).toEqual(HIDDEN);
    // The count starts again from the new counter.
    await vi.advanceTimersByTimeAsync(9_000);
    expect(h.card()).toEqual(HIDDEN);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(h.card()).toEqual(OFFER);
    h.stop();
  });

  test('going offline hides a shown card', async () => {
    const h = harness({ connecting: true });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.card().visible).toBe(true);
    h.d.store.set({ online: false });
    expect(h.card()).toEqual(HIDDEN);
    h.stop();
  });

  test('Dismiss hides it for the rest of the stall; after a proven handshake a new stall shows it again', async () => {
    const h = harness({ connected: true, transport: 'udp', wgStats: stats(0, 400) });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.card().visible).toBe(true);
    h.d.store.set({ blockedDismissed: true });
    await vi.advanceTimersByTimeAsync(BLOCKED_PERIOD_MS);
    expect(h.card()).toEqual(HIDDEN);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(h.card()).toEqual(HIDDEN);
    h.d.store.set({ wgStats: stats(10, 3) });
    expect(h.d.store.get().blockedDismissed).toBe(false);
    h.d.store.set({ wgStats: stats(10, 400) });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.card().visible).toBe(true);
    h.stop();
  });

  test('a handshake since the attempt began proves a repair; one from before does not', async () => {
    const h = harness({ connected: true, transport: 'udp', wgStats: stats(0, 2) });
    h.d.store.set({ reconnecting: true });
    // The old handshake predates the repair: still waiting.
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.card().visible).toBe(true);
    h.d.store.set({ wgStats: stats(0, 0) });
    expect(h.card()).toEqual(HIDDEN);
    h.stop();
  });
  test('a repair that succeeds after the stall starts the session afresh: no card before its own ten seconds', async () => {
    const h = harness({ connected: true, transport: 'udp', wgStats: stats(0, 400) });
    h.d.store.set({ reconnecting: true });
    await vi.advanceTimersByTimeAsync(12_000);
    expect(h.card().visible).toBe(true);
    // The attempt's success empties the statistics until the next poll.
    h.d.store.set({ reconnecting: false, transport: 'stealth', wgStats: null });
    expect(h.card()).toEqual(HIDDEN);
    await vi.advanceTimersByTimeAsync(9_500);
    expect(h.card()).toEqual(HIDDEN);
    // A session that then receives nothing for its own ten seconds shows it again.
    await vi.advanceTimersByTimeAsync(500);
    expect(h.card().visible).toBe(true);
    h.stop();
  });
});

describe('the detector rests without an attempt or a session', () => {
  test('no timer and a hidden card once nothing runs', async () => {
    const h = harness({});
    expect(vi.getTimerCount()).toBe(0);
    h.d.store.set({ connecting: true });
    expect(vi.getTimerCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(10_000);
    h.d.store.set({ blockedDismissed: true });
    h.d.store.set({ connecting: false });
    expect(vi.getTimerCount()).toBe(0);
    expect(h.d.store.get()).toMatchObject({ blocked: HIDDEN, blockedDismissed: false });
    h.stop();
  });

  test('between changes it wakes only when time alone can change the answer', async () => {
    // A stall: the first wake is the moment the card comes due.
    const stall = harness({ connecting: true });
    const t0 = Date.now();
    await vi.advanceTimersToNextTimerAsync();
    expect(Date.now() - t0).toBe(10_000);
    expect(stall.card()).toEqual(OFFER);
    expect(vi.getTimerCount()).toBe(0);
    stall.stop();

    // A healthy session: a look a minute at most until its handshake goes
    // stale at 181 s, then the stall's own ten seconds.
    const h = harness({ connected: true, transport: 'udp', wgStats: stats(50, 5) });
    const hs = h.d.store.get().wgStats?.last_handshake_sec ?? 0;
    const age = () => Math.floor(Date.now() / 1000) - hs;
    let wakes = 0;
    while (age() < 181) {
      await vi.advanceTimersToNextTimerAsync();
      wakes += 1;
    }
    expect(wakes).toBe(3);
    expect(age()).toBe(181);
    expect(h.card()).toEqual(HIDDEN);
    const stale = Date.now();
    await vi.advanceTimersToNextTimerAsync();
    expect(Date.now() - stale).toBe(10_000);
    expect(h.card()).toEqual(OFFER);
    h.stop();
  });

  test('an evaluation that finds nothing new does not touch the state', async () => {
    const h = harness({ connected: true, transport: 'udp', wgStats: stats(0, 5) });
    const seen = vi.fn();
    h.d.store.subscribe(seen);
    await vi.advanceTimersByTimeAsync(BLOCKED_PERIOD_MS * 20);
    expect(seen).not.toHaveBeenCalled();
    h.stop();
  });
});
