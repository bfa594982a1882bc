// What the root does for Shield: a flag change (sent to the running peer,
// rolled back when the latest change fails), the notice preferences, and
// the Shield part of every peer-list pass.

import { SessionExpiredError, friendlyError } from '../api/errors';
import { updatePeerShield, type PeerList } from '../api/peers';
import type { RootDeps } from '../state/deps';
import {
  collectShieldNotices,
  ownPeer,
  readShieldCounts,
  sameShieldCounts,
  readShieldNotices,
  loadNoticePrefs,
  saveNoticePrefs,
  saveSeenNotices,
  saveShieldFlags,
  type ShieldFlags,
  type ShieldNoticePrefs,
} from './shield';

export interface ShieldDeps {
  updatePeerShield: (peerId: string, flags: ShieldFlags) => Promise<void>;
  /** Hands a notification to the desktop; true when it was shown. */
  notify: (title: string, body: string) => Promise<boolean>;
  now: () => number;
}

export const defaultShieldDeps = (notify: ShieldDeps['notify']): ShieldDeps => ({
  updatePeerShield,
  notify,
  now: () => Date.now(),
});

/** changeShieldFlags makes the flags current and sends them to the running peer; only the latest change rolls back. */
export async function changeShieldFlags(d: RootDeps, deps: Pick<ShieldDeps, 'updatePeerShield'>, flags: ShieldFlags): Promise<void> {
  const previous = d.store.get().shieldFlags;
  d.work.shieldChange += 1;
  const mine = d.work.shieldChange;
  d.store.set({ shieldFlags: flags, shieldError: '' });
  saveShieldFlags(flags);
  const s = d.store.get();
  if (!s.connected || s.activePeerId === '') return;
  try {
    await deps.updatePeerShield(s.activePeerId, flags);
  } catch (failure) {
    if (mine !== d.work.shieldChange || failure instanceof SessionExpiredError) return;
    d.store.set({ shieldFlags: previous, shieldError: friendlyError(failure) });
    saveShieldFlags(previous);
  }
}

/** changeNoticePrefs keeps the preferences on this device; the service is not asked. */
export function changeNoticePrefs(d: RootDeps, prefs: ShieldNoticePrefs): void {
  d.store.set({ noticePrefs: prefs });
  saveNoticePrefs(prefs);
}

function resetShield(d: RootDeps): void {
  const s = d.store.get();
  if (s.dnsBlockedLatest !== null || s.dnsBlockedBaseline !== null || s.shieldCounts !== null || s.shieldBanner !== '') {
    d.store.set({ dnsBlockedLatest: null, dnsBlockedBaseline: null, shieldCounts: null, shieldBanner: '' });
  }
}

/**
 * takeShieldPeerList is the peer poll's hook: counts, notices, banner and
 * notification from the own peer's record. A null list while connected is
 * a failed pass and changes nothing; otherwise it ends the session's Shield
 * state.
 */
export async function takeShieldPeerList(d: RootDeps, deps: Pick<ShieldDeps, 'notify' | 'now'>, list: PeerList | null): Promise<void> {
  const s = d.store.get();
  if (!s.connected || s.activePeerId === '') {
    resetShield(d);
    return;
  }
  const peer = ownPeer(list, s.activePeerId);
  if (peer === null) return;
  const counts = readShieldCounts(peer.shield_blocks);
  // Counts read alike keep the object the state holds: a pass that brings
  // nothing new then changes nothing and redraws nothing.
  const patch: Partial<ReturnType<typeof d.store.get>> = { shieldCounts: sameShieldCounts(s.shieldCounts, counts) ? s.shieldCounts : counts };
  if (typeof peer.dns_blocked_count === 'number' && Number.isFinite(peer.dns_blocked_count)) {
    patch.dnsBlockedLatest = peer.dns_blocked_count;
    if (s.dnsBlockedBaseline === null) patch.dnsBlockedBaseline = peer.dns_blocked_count;
  }
  const out = collectShieldNotices({
    incoming: readShieldNotices(peer.shield_notices),
    seen: d.work.shieldSeen,
    prefs: loadNoticePrefs(),
    flags: s.shieldFlags,
    nowMs: deps.now(),
    lastSentAtMs: d.work.lastShieldNotifyMs,
  });
  if (out.seen.length !== d.work.shieldSeen.length || out.seen.some((id, i) => id !== d.work.shieldSeen[i])) saveSeenNotices(out.seen);
  d.work.shieldSeen = out.seen;
  d.work.lastShieldNotifyMs = out.lastSentAtMs;
  if (out.banner !== null) patch.shieldBanner = out.banner;
  d.store.set(patch);
  if (out.notification === null) return;
  let shown = false;
  try {
    shown = await deps.notify(out.notification.title, out.notification.body);
  } catch {
    shown = false;
  }
  if (!shown && d.store.get().connected) d.store.set({ shieldBanner: out.notification.body });
}
