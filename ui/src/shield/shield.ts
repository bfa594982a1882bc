// Tesmora Shield on this device: the four DNS filter flags and the four
// notice preferences (kept in web storage), the block counts and
// blocked-site notices read from the peer list, and the one change of the
// flags on the running peer. Plain functions over the store.

import type { PeerList, ShieldFlags } from '../api/peers';

export type { ShieldFlags };

export type ShieldGroup = 'malicious' | 'trackers' | 'ads' | 'adult';
export type ShieldNoticePrefs = Record<ShieldGroup, boolean>;

export const SHIELD_CATEGORIES = ['malware', 'phishing', 'scam', 'crypto', 'trackers', 'ads', 'adult'] as const;
export type ShieldCategory = (typeof SHIELD_CATEGORIES)[number];
export type CategoryCounts = Record<ShieldCategory, number>;

export interface ShieldCounts {
  today: CategoryCounts;
  week: CategoryCounts;
}

export interface ShieldRow {
  group: ShieldGroup;
  label: string;
  enabled: boolean;
  today: number;
  week: number;
}

export interface ShieldNotice {
  id: string;
  domain: string;
  category: string;
  at: number;
}

export const SHIELD_GROUPS: readonly ShieldGroup[] = ['malicious', 'trackers', 'ads', 'adult'];
const GROUP_LABEL: Record<ShieldGroup, string> = { malicious: 'Malicious', trackers: 'Trackers', ads: 'Ads', adult: 'Adult' };
export const GROUP_FLAG: Record<ShieldGroup, keyof ShieldFlags> = {
  malicious: 'block_malicious',
  trackers: 'block_trackers',
  ads: 'block_ads',
  adult: 'block_adult',
};

const FLAG_DEFAULTS: ShieldFlags = { block_malicious: true, block_ads: false, block_adult: false, block_trackers: true };
const PREF_DEFAULTS: ShieldNoticePrefs = { malicious: true, trackers: false, ads: false, adult: false };
const flagKey = (name: keyof ShieldFlags) => `tesmora_shield_${name}`;
const prefKey = (group: ShieldGroup) => `tesmora_shield_notice_${group}`;

function readBool(key: string, fallback: boolean): boolean {
  try {
    const v = localStorage.getItem(key);
    return v === null ? fallback : v === '1';
  } catch {
    return fallback;
  }
}

function writeBool(key: string, on: boolean): void {
  try {
    localStorage.setItem(key, on ? '1' : '0');
  } catch {
    // storage refused: the value holds for this run
  }
}

export function loadShieldFlags(): ShieldFlags {
  const f = { ...FLAG_DEFAULTS };
  for (const name of Object.keys(f) as (keyof ShieldFlags)[]) f[name] = readBool(flagKey(name), FLAG_DEFAULTS[name]);
  return f;
}

export function saveShieldFlags(flags: ShieldFlags): void {
  for (const name of Object.keys(FLAG_DEFAULTS) as (keyof ShieldFlags)[]) writeBool(flagKey(name), flags[name]);
}

export function loadNoticePrefs(): ShieldNoticePrefs {
  const p = { ...PREF_DEFAULTS };
  for (const g of SHIELD_GROUPS) p[g] = readBool(prefKey(g), PREF_DEFAULTS[g]);
  return p;
}

export function saveNoticePrefs(prefs: ShieldNoticePrefs): void {
  for (const g of SHIELD_GROUPS) writeBool(prefKey(g), prefs[g]);
}

const SEEN_KEY = 'tesmora_shield_notices_seen';

/**
 * loadSeenNotices reads the notice ids already handled on this device,
 * oldest first. The service lists a notice again for every new peer, so
 * a notice is remembered across connects and starts, not per session.
 */
export function loadSeenNotices(): string[] {
  try {
    const v: unknown = JSON.parse(localStorage.getItem(SEEN_KEY) ?? '[]');
    return Array.isArray(v) ? v.filter((id): id is string => typeof id === 'string' && id !== '').slice(-SEEN_MAX) : [];
  } catch {
    return [];
  }
}

export function saveSeenNotices(ids: readonly string[]): void {
  try {
    localStorage.setItem(SEEN_KEY, JSON.stringify(ids.slice(-SEEN_MAX)));
  } catch {
    // storage refused: the ids are remembered for this run
  }
}

function readCategoryCounts(value: unknown): CategoryCounts {
  const rec = typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
  const out = {} as CategoryCounts;
  for (const c of SHIELD_CATEGORIES) {
    const n = rec[c];
    out[c] = typeof n === 'number' && Number.isFinite(n) ? n : 0;
  }
  return out;
}

/** readShieldCounts reads a peer record's shield_blocks; null when it is not an object. */
export function readShieldCounts(value: unknown): ShieldCounts | null {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  return { today: readCategoryCounts(v.today), week: readCategoryCounts(v.week) };
}

/** sameShieldCounts reports whether two readings hold the same counts. */
export function sameShieldCounts(a: ShieldCounts | null, b: ShieldCounts | null): boolean {
  if (a === null || b === null) return a === b;
  return SHIELD_CATEGORIES.every((c) => a.today[c] === b.today[c] && a.week[c] === b.week[c]);
}

function groupCount(c: CategoryCounts, group: ShieldGroup): number {
  if (group === 'malicious') return c.malware + c.phishing + c.scam + c.crypto;
  return c[group];
}

/** shieldRows answers the four groups in screen order; a group that is off counts 0. */
export function shieldRows(flags: ShieldFlags, counts: ShieldCounts | null): ShieldRow[] {
  return SHIELD_GROUPS.map((group) => {
    const enabled = flags[GROUP_FLAG[group]];
    return {
      group,
      label: GROUP_LABEL[group],
      enabled,
      today: enabled && counts ? groupCount(counts.today, group) : 0,
      week: enabled && counts ? groupCount(counts.week, group) : 0,
    };
  });
}

/** readShieldNotices reads a peer record's shield_notices, skipping malformed entries. */
export function readShieldNotices(value: unknown): ShieldNotice[] {
  if (!Array.isArray(value)) return [];
  const out: ShieldNotice[] = [];
  for (const e of value) {
    if (typeof e !== 'object' || e === null) continue;
    const r = e as Record<string, unknown>;
    if (typeof r.id !== 'string' || typeof r.domain !== 'string' || typeof r.category !== 'string') continue;
    out.push({ id: r.id, domain: r.domain, category: r.category, at: typeof r.at === 'number' ? r.at : 0 });
  }
  return out;
}

function groupOf(category: string): ShieldGroup | null {
  switch (category) {
    case 'malware':
    case 'phishing':
    case 'scam':
    case 'crypto':
      return 'malicious';
    case 'trackers':
    case 'ads':
    case 'adult':
      return category;
    default:
      return null;
  }
}

export const SHIELD_TITLE = 'Tesmora Shield';
export const NOTIFY_GAP_MS = 20_000;
export const SEEN_MAX = 64;

/** shieldNoticeText: the banner and notification text of a batch of notices. */
export function shieldNoticeText(notices: readonly ShieldNotice[]): string {
  if (notices.length === 0) return '';
  if (notices.length > 1) return `Tesmora Shield blocked ${notices.length} sites`;
  const n = notices[0]!;
  if (n.category === 'adult') return 'Tesmora Shield blocked an adult site';
  const word = n.category === 'crypto' ? 'cryptomining' : n.category;
  const domain = n.domain.trim().replace(/\.$/, '').slice(0, 253);
  return domain !== '' && word !== '' ? `Tesmora Shield blocked ${domain} (${word})` : 'Tesmora Shield blocked a site';
}

export interface NoticeInput {
  incoming: readonly ShieldNotice[];
  seen: readonly string[];
  prefs: ShieldNoticePrefs;
  flags: ShieldFlags;
  nowMs: number;
  lastSentAtMs: number;
}

export interface NoticeOutcome {
  notification: { title: string; body: string } | null;
  banner: string | null;
  seen: string[];
  lastSentAtMs: number;
}

/** collectShieldNotices keeps the new notices the user wants and says what to show. */
export function collectShieldNotices(i: NoticeInput): NoticeOutcome {
  const kept: ShieldNotice[] = [];
  const taken = new Set<string>();
  for (const n of i.incoming) {
    const group = groupOf(n.category);
    if (group === null || n.id === '' || i.seen.includes(n.id) || taken.has(n.id)) continue;
    if (!i.flags[GROUP_FLAG[group]] || !i.prefs[group]) continue;
    taken.add(n.id);
    kept.push(n);
  }
  const seen = [...i.seen, ...kept.map((n) => n.id)].slice(-SEEN_MAX);
  if (kept.length === 0) return { notification: null, banner: null, seen, lastSentAtMs: i.lastSentAtMs };
  const text = shieldNoticeText(kept);
  if (i.nowMs - i.lastSentAtMs >= NOTIFY_GAP_MS) {
    return { notification: { title: SHIELD_TITLE, body: text }, banner: text, seen, lastSentAtMs: i.nowMs };
  }
  return { notification: null, banner: text, seen, lastSentAtMs: i.lastSentAtMs };
}

/** The own peer's record in a peer list, or null. */
export function ownPeer(list: PeerList | null, peerId: string): Record<string, unknown> | null {
  if (!list || peerId === '' || !Array.isArray(list.peers)) return null;
  for (const p of list.peers as unknown[]) {
    if (typeof p === 'object' && p !== null && (p as { id?: unknown }).id === peerId) return p as Record<string, unknown>;
  }
  return null;
}
