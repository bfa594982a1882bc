import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { SessionExpiredError, friendlyError } from '../api/errors';
import { fakeRoot } from '../testing/fakeRoot';
import {
  collectShieldNotices,
  loadNoticePrefs,
  loadSeenNotices,
  loadShieldFlags,
  readShieldCounts,
  readShieldNotices,
  saveShieldFlags,
  shieldNoticeText,
  shieldRows,
  type ShieldNotice,
} from './shield';
import { changeShieldFlags, takeShieldPeerList } from './shieldOps';

const DEFAULT_FLAGS = { block_malicious: true, block_ads: false, block_adult: false, block_trackers: true };
const DEFAULT_PREFS = { malicious: true, trackers: false, ads: false, adult: false };
const notice = (id: string, category = 'malware', domain = 'bad.example'): ShieldNotice => ({ id, domain, category, at: 0 });

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe('stored flags and notice preferences', () => {
  test('fresh storage: malicious and trackers on, notices only for malicious sites', () => {
    expect(loadShieldFlags()).toEqual(DEFAULT_FLAGS);
    expect(loadNoticePrefs()).toEqual(DEFAULT_PREFS);
  });

  test('"1" is on, any other text off; the keys are the documented ones', () => {
    localStorage.setItem('tesmora_shield_block_malicious', 'yes');
    localStorage.setItem('tesmora_shield_block_ads', '1');
    localStorage.setItem('tesmora_shield_notice_adult', '1');
    expect(loadShieldFlags()).toEqual({ ...DEFAULT_FLAGS, block_malicious: false, block_ads: true });
    expect(loadNoticePrefs().adult).toBe(true);
    saveShieldFlags({ ...DEFAULT_FLAGS, block_trackers: false });
    expect(localStorage.getItem('tesmora_shield_block_trackers')).toBe('0');
    expect(localStorage.getItem('tesmora_shield_block_malicious')).toBe('1');
  });

  test('a storage that fails reads the defaults and drops writes', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(loadShieldFlags()).toEqual(DEFAULT_FLAGS);
    expect(() => saveShieldFlags({ ...DEFAULT_FLAGS, block_ads: true })).not.toThrow();
  });
});

describe('counts and rows', () => {
  test('malicious sums its four categories; an off group reads 0; junk counts read 0', () => {
    const counts = readShieldCounts({ today: { malware: 2, scam: 3, ads: 'x', trackers: Infinity }, week: null });
    expect(shieldRows(DEFAULT_FLAGS, counts)).toEqual([
      { group: 'malicious', label: 'Malicious', enabled: true, today: 5, week: 0 },
      { group: 'trackers', label: 'Trackers', enabled: true, today: 0, week: 0 },
      { group: 'ads', label: 'Ads', enabled: false, today: 0, week: 0 },
      { group: 'adult', label: 'Adult', enabled: false, today: 0, week: 0 },
    ]);
    expect(shieldRows({ ...DEFAULT_FLAGS, block_malicious: false }, counts)[0]).toMatchObject({ enabled: false, today: 0 });
    expect(readShieldCounts([1])).toBeNull();
    expect(readShieldCounts('x')).toBeNull();
  });

  test('malformed notices are skipped', () => {
    const list = readShieldNotices([null, 3, { id: 1, domain: 'a', category: 'ads' }, { id: 'n1', domain: 'a.example', category: 'ads' }]);
    expect(list).toEqual([{ id: 'n1', domain: 'a.example', category: 'ads', at: 0 }]);
    expect(readShieldNotices({})).toEqual([]);
  });
});

describe('notice texts', () => {
  test.each([
    [[notice('1', 'crypto', ' miner.example. ')], 'Tesmora Shield blocked miner.example (cryptomining)'],
    [[notice('1', 'adult', 'secret.example')], 'Tesmora Shield blocked an adult site'],
    [[notice('1', 'phishing', '  ')], 'Tesmora Shield blocked a site'],
    [[notice('1'), notice('2'), notice('3')], 'Tesmora Shield blocked 3 sites'],
    [[], ''],
  ])('%#', (list, text) => {
    expect(shieldNoticeText(list)).toBe(text);
  });
});

describe('collectShieldNotices', () => {
  const base = { seen: [] as string[], prefs: DEFAULT_PREFS, flags: DEFAULT_FLAGS, lastSentAtMs: 0 };

  test('one notification per 20 s; within it the banner alone; ids are handled once', () => {
    const t0 = 100_000;
    const first = collectShieldNotices({ ...base, incoming: [notice('a'), notice('b'), notice('c')], nowMs: t0 });
    expect(first.notification).toEqual({ title: 'Tesmora Shield', body: 'Tesmora Shield blocked 3 sites' });
    expect(first.lastSentAtMs).toBe(t0);
    const again = [notice('a'), notice('b'), notice('c'), notice('d', 'scam', 'd.example')];
    const second = collectShieldNotices({ ...base, incoming: again, seen: first.seen, nowMs: t0 + 5_000, lastSentAtMs: t0 });
    expect(second).toMatchObject({ notification: null, banner: 'Tesmora Shield blocked d.example (scam)', lastSentAtMs: t0 });
    const third = collectShieldNotices({ ...base, incoming: [notice('e')], seen: second.seen, nowMs: t0 + 20_000, lastSentAtMs: t0 });
    expect(third.notification?.body).toBe('Tesmora Shield blocked bad.example (malware)');
    expect(third.seen).toEqual(['a', 'b', 'c', 'd', 'e']);
  });

  test('unknown categories never show; trackers wait for their preference and are not recorded meanwhile', () => {
    const incoming = [notice('x', 'gambling'), notice('t', 'trackers', 't.example')];
    const off = collectShieldNotices({ ...base, incoming, nowMs: 50_000 });
    expect(off).toMatchObject({ notification: null, banner: null, seen: [] });
    const on = collectShieldNotices({ ...base, incoming, nowMs: 60_000, prefs: { ...DEFAULT_PREFS, trackers: true } });
    expect(on.banner).toBe('Tesmora Shield blocked t.example (trackers)');
    expect(on.seen).toEqual(['t']);
    // A group whose filter is off stays silent even with its preference on.
    const filterOff = collectShieldNotices({ ...base, incoming, nowMs: 60_000, prefs: { ...DEFAULT_PREFS, trackers: true }, flags: { ...DEFAULT_FLAGS, block_trackers: false } });
    expect(filterOff.banner).toBeNull();
  });

  test('the handled ids keep the last 64', () => {
    const seen = Array.from({ length: 64 }, (_, i) => `s${i}`);
    const out = collectShieldNotices({ ...base, seen, incoming: [notice('new'), notice('new')], nowMs: 30_000 });
    expect(out.seen).toHaveLength(64);
    expect(out.seen[0]).toBe('s1');
    expect(out.seen.at(-1)).toBe('new');
  });
});

function deferred() {
  let resolve!: () => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('changeShieldFlags', () => {
  const ADS = { ...DEFAULT_FLAGS, block_ads: true };
  const ADS_ADULT = { ...ADS, block_adult: true };

  test('disconnected: stored for the next registration, no call', async () => {
    const d = fakeRoot();
    const update = vi.fn(async () => undefined);
    await changeShieldFlags(d, { updatePeerShield: update }, ADS);
    expect(update).not.toHaveBeenCalled();
    expect(d.store.get().shieldFlags).toEqual(ADS);
    expect(localStorage.getItem('tesmora_shield_block_ads')).toBe('1');
  });

  test('a failed change rolls back and says why; a lost session rolls nothing back', async () => {
    const d = fakeRoot({ connected: true, activePeerId: 'p1' });
    await changeShieldFlags(d, { updatePeerShield: async () => Promise.reject(new Error('Shield is busy.')) }, ADS);
    expect(d.store.get()).toMatchObject({ shieldFlags: DEFAULT_FLAGS, shieldError: friendlyError(new Error('Shield is busy.')) });
    expect(localStorage.getItem('tesmora_shield_block_ads')).toBe('0');
    await changeShieldFlags(d, { updatePeerShield: async () => Promise.reject(new SessionExpiredError()) }, ADS);
    expect(d.store.get()).toMatchObject({ shieldFlags: ADS, shieldError: '' });
  });

  test('two quick changes: the first fails after the second succeeded; the second stays, no error', async () => {
    const d = fakeRoot({ connected: true, activePeerId: 'p1' });
    const first = deferred();
    const calls: unknown[] = [];
    const update = vi.fn((peer: string, flags: unknown) => {
      calls.push([peer, flags]);
      return calls.length === 1 ? first.promise : Promise.resolve();
    });
    const one = changeShieldFlags(d, { updatePeerShield: update }, ADS);
    await changeShieldFlags(d, { updatePeerShield: update }, ADS_ADULT);
    first.reject(new Error('late failure'));
    await one;
    expect(calls).toEqual([
      ['p1', ADS],
      ['p1', ADS_ADULT],
    ]);
    expect(d.store.get()).toMatchObject({ shieldFlags: ADS_ADULT, shieldError: '' });
  });
});

describe('the Shield part of the peer poll', () => {
  const peer = (extra: Record<string, unknown>) => ({ peers: [{ id: 'other', dns_blocked_count: 99 }, { id: 'p1', ...extra }] });

  test('counts, the session baseline and a notice; a refused notification leaves its text in the banner', async () => {
    const d = fakeRoot({ connected: true, activePeerId: 'p1' });
    const notify = vi.fn(async () => false);
    const deps = { notify, now: () => 1_000_000 };
    await takeShieldPeerList(d, deps, peer({ dns_blocked_count: 7, shield_blocks: { today: { ads: 1 } }, shield_notices: [notice('n1')] }));
    expect(notify).toHaveBeenCalledWith('Tesmora Shield', 'Tesmora Shield blocked bad.example (malware)');
    expect(d.store.get()).toMatchObject({ dnsBlockedLatest: 7, dnsBlockedBaseline: 7, shieldBanner: 'Tesmora Shield blocked bad.example (malware)' });
    await takeShieldPeerList(d, deps, peer({ dns_blocked_count: 12 }));
    expect(d.store.get()).toMatchObject({ dnsBlockedLatest: 12, dnsBlockedBaseline: 7 });
    // A failed pass (no list) changes nothing.
    await takeShieldPeerList(d, deps, null);
    expect(d.store.get().dnsBlockedLatest).toBe(12);
    // Not connected: the session's counts and banner go; the handled notice is remembered.
    d.store.set({ connected: false });
    await takeShieldPeerList(d, deps, null);
    expect(d.store.get()).toMatchObject({ dnsBlockedLatest: null, dnsBlockedBaseline: null, shieldCounts: null, shieldBanner: '' });
    expect(d.work.shieldSeen).toEqual(['n1']);
  });

  test('a notice the service lists again for every new peer notifies once, across connects and restarts', async () => {
    let now = 1_000_000;
    const notify = vi.fn(async () => true);
    const deps = { notify, now: () => now };
    const listed = (peerId: string, ids: string[]) => ({ peers: [{ id: peerId, shield_notices: ids.map((id) => notice(id)) }] });
    let d = fakeRoot();
    for (let connect = 1; connect <= 9; connect += 1) {
      d.store.set({ connected: true, activePeerId: `p${connect}` });
      await takeShieldPeerList(d, deps, listed(`p${connect}`, ['n1']));
      await takeShieldPeerList(d, deps, listed(`p${connect}`, ['n1']));
      d.store.set({ connected: false, activePeerId: '' });
      await takeShieldPeerList(d, deps, null);
      now += 60_000;
      // Every third connect is in a new start of the window.
      if (connect % 3 === 0) d = fakeRoot();
    }
    expect(notify).toHaveBeenCalledTimes(1);
    // A new notice still notifies, once.
    d.store.set({ connected: true, activePeerId: 'p10' });
    await takeShieldPeerList(d, deps, listed('p10', ['n1', 'n2']));
    await takeShieldPeerList(d, deps, listed('p10', ['n1', 'n2']));
    expect(notify).toHaveBeenCalledTimes(2);
    expect(JSON.parse(localStorage.getItem('tesmora_shield_notices_seen')!)).toEqual(['n1', 'n2']);
  });

  test('the handled ids read from storage: malformed entries skipped, the newest 64 kept; unreadable storage reads none', () => {
    localStorage.setItem('tesmora_shield_notices_seen', JSON.stringify([7, '', 'a', ...Array.from({ length: 70 }, (_, i) => `n${i}`)]));
    const seen = loadSeenNotices();
    expect(seen).toHaveLength(64);
    expect(seen[0]).toBe('n6');
    expect(seen[63]).toBe('n69');
    localStorage.setItem('tesmora_shield_notices_seen', '{not json');
    expect(loadSeenNotices()).toEqual([]);
  });

  test('a pass that reads what is already shown does not redraw; a changed count does', async () => {
    const d = fakeRoot({ connected: true, activePeerId: 'p1' });
    const deps = { notify: vi.fn(async () => true), now: () => 1_000_000 };
    const record = (ads: number) => peer({ dns_blocked_count: 7, shield_blocks: { today: { ads }, week: { ads: 3 } } });
    await takeShieldPeerList(d, deps, record(1));
    const heard = vi.fn();
    d.store.subscribe(heard);
    await takeShieldPeerList(d, deps, record(1));
    expect(heard).not.toHaveBeenCalled();
    await takeShieldPeerList(d, deps, record(2));
    expect(heard).toHaveBeenCalledTimes(1);
    expect(d.store.get().shieldCounts?.today.ads).toBe(2);
  });
});
