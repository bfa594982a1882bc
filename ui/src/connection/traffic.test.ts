import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { setBridge } from '../bridge';
import type { WgTransferStats } from '../commands';
import { healthyStats, nowS } from '../testing/fakes';
import { SIGNED_IN, fakeRoot } from '../testing/fakeRoot';
import { freshTrafficWatch } from '../state/deps';
import type { RootState } from '../state/rootState';
import { shellState } from '../state/storeSlice';
import { TEXT_REPAIR_MOVED, TEXT_REPAIR_STALLED, heroPhase, statusBlock } from './homeView';
import { STATS_PERIOD_MS, UNANSWERED_LIMIT_MS, startStatsPoll, watchTraffic } from './statsPoll';

const realSetTimeout = globalThis.setTimeout;
const settle = () => new Promise<void>((resolve) => realSetTimeout(resolve, 0));

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
});
afterEach(() => {
  setBridge(null);
  vi.useRealTimers();
});

describe('watchTraffic', () => {
  // Counters one answer each STATS_PERIOD_MS; which answers ask for the probe.
  test.each<{ name: string; counters: Array<[number, number]>; probesAt: number[] }>([
    { name: 'an idle tunnel sends nothing: never probed', counters: Array.from({ length: 40 }, () => [100, 100]), probesAt: [] },
    {
      name: 'sending with nothing back: one probe once 20 s have passed since the first unanswered send',
      counters: [[100, 100], [100, 200], ...Array.from({ length: 20 }, (_, i): [number, number] => [100, 300 + i])],
      probesAt: [15],
    },
    {
      name: 'a keepalive answered within the limit (received rises) never probes',
      counters: [[100, 100], [100, 132], ...Array.from({ length: 10 }, (): [number, number] => [100, 132]), [180, 132], ...Array.from({ length: 20 }, (): [number, number] => [180, 132])],
      probesAt: [],
    },
    {
      name: 'counters that go back (a new link) start over',
      counters: [[100, 100], [100, 200], ...Array.from({ length: 12 }, (): [number, number] => [100, 200]), [0, 50], ...Array.from({ length: 14 }, (): [number, number] => [0, 50])],
      probesAt: [],
    },
  ])('$name', ({ counters, probesAt }) => {
    let t = freshTrafficWatch();
    const probed: number[] = [];
    counters.forEach(([rx, tx], i) => {
      const step = watchTraffic(t, rx, tx, 1_000_000 + i * STATS_PERIOD_MS);
      if (step.probe) {
        probed.push(i);
        step.next.probing = true;
      }
      t = step.next;
    });
    expect(probed).toEqual(probesAt);
  });
});

type Answer = Partial<WgTransferStats>;

/** The poll against a native side whose statistics and probe answers the test gives. */
function session(probeAnswers: boolean[]) {
  const polls: Array<(a: Answer) => void> = [];
  let probes = 0;
  setBridge({
    invoke(cmd) {
      if (cmd === 'wireguard_stats') return new Promise((resolve) => polls.push(resolve as (a: Answer) => void));
      if (cmd === 'tunnel_probe') return Promise.resolve({ answered: probeAnswers[probes++] ?? true });
      return Promise.reject(`Command ${cmd} not found`);
    },
  });
  const d = fakeRoot({ ...SIGNED_IN, connected: true, connectionMode: 'wireguard', transport: 'udp', activePeerId: 'p1' } as Partial<RootState>);
  const stop = startStatsPoll(d);
  /** Answers every outstanding poll with A, then lets one period pass. */
  const tick = async (a: Answer) => {
    for (const resolve of polls.splice(0)) resolve(a);
    await settle();
    await vi.advanceTimersByTimeAsync(STATS_PERIOD_MS);
    await settle();
  };
  const home = () => {
    const s = shellState(d.store.get());
    const flags = { connected: s.connected, connecting: s.connecting || s.reconnecting, statusMsg: s.statusMsg, restorePending: false };
    return { phase: heroPhase(flags), block: statusBlock(flags, s.transport, s.repairStalled ? 'stalled' : 'moved') };
  };
  return { d, tick, home, probes: () => probes, stop };
}

describe("Home's word follows the traffic", () => {
  const fresh = () => nowS() - 30;
  const periods = (ms: number) => Math.ceil(ms / STATS_PERIOD_MS) + 2;

  test('sent without anything back and the probe unanswered: no "Connection secured" until traffic comes back', async () => {
    const h = session([false]);
    let tx = 1000;
    await h.tick(healthyStats({ rx_bytes: 500, tx_bytes: tx, last_handshake_sec: fresh() }));
    expect(h.home().block?.kicker).toBe('CONNECTION SECURED');
    for (let i = 0; i < periods(UNANSWERED_LIMIT_MS); i++) await h.tick(healthyStats({ rx_bytes: 500, tx_bytes: (tx += 90), last_handshake_sec: fresh() }));
    expect(h.probes()).toBe(1);
    expect(h.home().phase).toBe('reconnecting');
    expect(h.home().block).toMatchObject({ kicker: 'Reconnecting…', body: TEXT_REPAIR_STALLED, secured: false });
    // Still nothing back: the words stay, no further probe.
    for (let i = 0; i < 10; i++) await h.tick(healthyStats({ rx_bytes: 500, tx_bytes: (tx += 90), last_handshake_sec: fresh() }));
    expect(h.home().block?.body).toBe(TEXT_REPAIR_STALLED);
    expect(h.probes()).toBe(1);
    await h.tick(healthyStats({ rx_bytes: 900, tx_bytes: tx, last_handshake_sec: nowS() }));
    expect(h.home().block?.kicker).toBe('CONNECTION SECURED');
    expect(h.d.store.get()).toMatchObject({ reconnecting: false, repairStalled: false, statusMsg: '' });
    h.stop();
  });

  test("an idle tunnel's one-way keepalives are answered by the probe: Home stays secured, one probe per unanswered spell", async () => {
    const h = session([true, true]);
    let keepalives = 0;
    // Each probe's query goes out and its reply comes back through the tunnel.
    const now = () => healthyStats({ rx_bytes: 500 + 60 * h.probes(), tx_bytes: 1000 + 32 * keepalives + 60 * h.probes() });
    await h.tick(now());
    for (let spell = 1; spell <= 2; spell++) {
      keepalives += 1;
      for (let i = 0; i < periods(UNANSWERED_LIMIT_MS); i++) {
        await h.tick(now());
        expect(h.home().block?.kicker).toBe('CONNECTION SECURED');
      }
      expect(h.probes()).toBe(spell);
    }
    h.stop();
  });

  test('a stall once told is not called a network change while the repair lasts', async () => {
    const h = session([]);
    const moved = healthyStats({ interface_up: false, underlay_reconnecting: true, underlay_notice: 'Reconnecting…', underlay_path_ok: false });
    await h.tick(moved);
    expect(h.home().block?.body).toBe(TEXT_REPAIR_MOVED);
    await h.tick(healthyStats({ underlay_reconnecting: true, stalled: true, last_handshake_sec: nowS() - 200 }));
    expect(h.home().block?.body).toBe(TEXT_REPAIR_STALLED);
    // Released, rebuilding, the network back: the native flags no longer say "stalled".
    for (const a of [moved, healthyStats({ interface_up: false, underlay_reconnecting: true, underlay_notice: 'Reconnecting…' })]) {
      await h.tick(a);
      expect(h.home().block?.body).toBe(TEXT_REPAIR_STALLED);
    }
    // Repaired: the next repair starts from nothing.
    await h.tick(healthyStats({ last_handshake_sec: nowS() }));
    expect(h.home().block?.kicker).toBe('CONNECTION SECURED');
    expect(h.d.store.get().repairStalled).toBe(false);
    h.stop();
  });
});

describe('a stall and an attempt in place', () => {
  test('traffic that comes back while a switch to Stealth runs does not end the attempt\'s repair', async () => {
    const h = session([false]);
    let tx = 1000;
    await h.tick(healthyStats({ rx_bytes: 500, tx_bytes: tx }));
    for (let i = 0; i < Math.ceil(UNANSWERED_LIMIT_MS / STATS_PERIOD_MS) + 2; i++) await h.tick(healthyStats({ rx_bytes: 500, tx_bytes: (tx += 90) }));
    expect(h.home().phase).toBe('reconnecting');
    // The switch's attempt starts; its own checks bring traffic back before it ends.
    h.d.work.attemptRunning = true;
    await h.tick(healthyStats({ rx_bytes: 900, tx_bytes: tx }));
    expect(h.d.store.get()).toMatchObject({ reconnecting: true, repairStalled: false });
    expect(h.d.work.stallShown).toBe(false);
    h.stop();
  });
});
