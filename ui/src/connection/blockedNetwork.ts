// The blocked-network detector: an attempt or a session that receives
// nothing for 10 seconds, with no fresh handshake seen, may sit on a network
// that drops WireGuard. An attempt's ten seconds start once the service has
// answered: until then nothing was sent over UDP, and a silent service is
// not the network's fault. Home then offers Stealth; the interface never
// switches transports on its own.

import { freshBlockedClock, type BlockedClock, type RootDeps } from '../state/deps';
import type { BlockedCard, RootState } from '../state/rootState';
import { HANDSHAKE_FRESH_S, handshakeFresh } from './handshake';
import { dismissStatus } from './status';

/** How soon a rise of the received counter is looked at again, to count it a second time. */
export const BLOCKED_PERIOD_MS = 500;
export const STALL_LIMIT_MS = 10_000;
/** The longest the detector sleeps before it looks again, whatever the clocks say. */
export const LONGEST_REST_MS = 60_000;
/** Rises of the received counter in a row that end a card already shown. */
export const RISE_SAMPLES_TO_HIDE = 2;

export const HIDDEN: BlockedCard = { visible: false, offerStealth: false, suggestOtherNetwork: false };

export interface BlockedInput {
  nowMs: number;
  connecting: boolean;
  /** The attempt waits on the service's answer: a silence there is the service's, never the network's. */
  awaitingService: boolean;
  reconnecting: boolean;
  connected: boolean;
  handshakeOk: boolean;
  handshakeMs: number;
  attemptStartedMs: number;
  rxBytes: number;
  networkValidated: boolean;
  alreadyStealth: boolean;
  dismissed: boolean;
  clock: BlockedClock;
}

export interface BlockedResult extends BlockedCard {
  clock: BlockedClock;
}

/** provenHandshake reports whether a handshake shows the tunnel (or the attempt under way) gets through. */
export function provenHandshake(i: BlockedInput): boolean {
  if (i.connecting || i.reconnecting) return i.handshakeMs > 0 && i.attemptStartedMs > 0 && i.handshakeMs >= i.attemptStartedMs;
  return i.handshakeOk;
}

function card(due: boolean, alreadyStealth: boolean): BlockedCard {
  return due ? { visible: true, offerStealth: !alreadyStealth, suggestOtherNetwork: alreadyStealth } : HIDDEN;
}

/** evaluateBlockedNetwork is one evaluation of the detector; pure. */
export function evaluateBlockedNetwork(i: BlockedInput): BlockedResult {
  const waiting = i.connecting || i.reconnecting || (i.connected && !i.handshakeOk);
  if (!waiting || i.awaitingService || provenHandshake(i) || !i.networkValidated) return { ...HIDDEN, clock: freshBlockedClock() };
  if (i.dismissed) return { ...HIDDEN, clock: { ...i.clock, visible: false } };
  const c = i.clock;
  if (c.stallSinceMs !== 0 && i.rxBytes > c.rxAtStall) {
    const samples = c.rxRiseSamples + 1;
    if (!c.visible || samples >= RISE_SAMPLES_TO_HIDE) {
      return { ...HIDDEN, clock: { stallSinceMs: i.nowMs, rxAtStall: i.rxBytes, visible: false, rxRiseSamples: 0 } };
    }
    return { ...card(true, i.alreadyStealth), clock: { ...c, rxRiseSamples: samples } };
  }
  const since = c.stallSinceMs !== 0 ? c.stallSinceMs : i.nowMs;
  const rxAtStall = c.stallSinceMs !== 0 ? c.rxAtStall : i.rxBytes;
  const due = i.nowMs - since >= STALL_LIMIT_MS;
  return { ...card(due, i.alreadyStealth), clock: { stallSinceMs: since, rxAtStall, visible: due, rxRiseSamples: 0 } };
}

/**
 * nextCheckMs answers when an evaluation could next answer otherwise with
 * nothing it watches changing: the stall coming due, a rise to count a
 * second time, or the handshake going stale. Null when only a change can.
 */
export function nextCheckMs(i: BlockedInput, r: BlockedResult): number | null {
  if (i.connected && !i.connecting && !i.reconnecting && i.handshakeOk) {
    return (Math.floor(i.handshakeMs / 1000) + HANDSHAKE_FRESH_S + 1) * 1000;
  }
  const c = r.clock;
  // A dismissed card stays hidden until a change proves the path again.
  if (i.dismissed || c.stallSinceMs === 0) return null;
  if (!c.visible) return c.stallSinceMs + STALL_LIMIT_MS;
  return c.rxRiseSamples > 0 ? i.nowMs + BLOCKED_PERIOD_MS : null;
}

const OFFER: BlockedCard = { visible: true, offerStealth: true, suggestOtherNetwork: false };

type CardState = Pick<RootState, 'blocked' | 'blockedAfterFailure' | 'connected' | 'connecting' | 'reconnecting' | 'transportChoice'>;

/**
 * shownCard is the card Home draws: the detector's while something runs,
 * and after a connect that got no handshake over UDP, the offer of Stealth
 * for as long as that failure's message stays.
 */
export function shownCard(s: CardState): BlockedCard {
  if (s.blocked.visible || s.connected || s.connecting || s.reconnecting) return s.blocked;
  return s.blockedAfterFailure && s.transportChoice !== 'stealth' ? OFFER : HIDDEN;
}

/** onDismissBlocked hides the card; after a failed connect it dismisses that failure with it. */
export function onDismissBlocked(d: RootDeps): void {
  const s = d.store.get();
  if (!s.blocked.visible && s.blockedAfterFailure) dismissStatus(d.store);
  d.store.set({ blockedDismissed: true });
}

/** blockedInput builds the detector's input from the root's state at the given time. */
export function blockedInput(s: RootState, clock: BlockedClock, attemptStartedMs: number, nowMs: number): BlockedInput {
  const hs = s.wgStats?.last_handshake_sec;
  const hsSec = typeof hs === 'number' && Number.isFinite(hs) && hs > 0 ? hs : 0;
  const rx = s.wgStats?.rx_bytes;
  return {
    nowMs,
    connecting: s.connecting,
    awaitingService: s.awaitingService,
    reconnecting: s.reconnecting,
    connected: s.connected,
    handshakeOk: hsSec > 0 && handshakeFresh(Math.max(0, Math.floor(nowMs / 1000) - hsSec)),
    handshakeMs: hsSec > 0 ? hsSec * 1000 : 0,
    attemptStartedMs,
    rxBytes: typeof rx === 'number' && Number.isFinite(rx) ? rx : 0,
    // A link that is down or a machine without a route out has no network to
    // blame: the card's "may be blocking" and its Stealth would mislead.
    networkValidated: s.online && s.wgStats?.underlay_present !== false,
    alreadyStealth: s.transportChoice === 'stealth' || s.transport === 'stealth',
    dismissed: s.blockedDismissed,
    clock,
  };
}

const sameCard = (a: BlockedCard, b: BlockedCard) =>
  a.visible === b.visible && a.offerStealth === b.offerStealth && a.suggestOtherNetwork === b.suggestOtherNetwork;

const WATCHED = ['connecting', 'awaitingService', 'reconnecting', 'connected', 'wgStats', 'online', 'transportChoice', 'transport', 'blockedDismissed'] as const;

/**
 * startBlockedDetector evaluates while an attempt, a repair or a session
 * runs: at once on every change it watches, and otherwise only at the
 * moment the answer can change by time alone (see nextCheckMs). A healthy
 * session thus holds one timer, due when its handshake would go stale (a
 * minute at most), and nothing runs between its statistics. With none of
 * them it holds no timer. Answers its removal.
 */
export function startBlockedDetector(d: RootDeps): () => void {
  const { store, work: w } = d;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let seen = store.get();
  const stop = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const evaluate = () => {
    const s = store.get();
    const input = blockedInput(s, w.blockedClock, w.attemptStartedMs, Date.now());
    const r = evaluateBlockedNetwork(input);
    w.blockedClock = r.clock;
    const next: BlockedCard = { visible: r.visible, offerStealth: r.offerStealth, suggestOtherNetwork: r.suggestOtherNetwork };
    const patch: Partial<RootState> = {};
    // Only a change redraws: an evaluation that finds nothing new costs nothing on screen.
    if (!sameCard(next, s.blocked)) patch.blocked = next;
    if (s.blockedDismissed && provenHandshake(input)) patch.blockedDismissed = false;
    stop();
    const at = nextCheckMs(input, r);
    if (at !== null) {
      const wait = at - Date.now();
      // A moment already past would be a clock that jumped: look again soon rather than at once.
      timer = setTimeout(evaluate, wait > 0 ? Math.min(wait, LONGEST_REST_MS) : BLOCKED_PERIOD_MS);
    }
    // Last: the store may call back into follow(), which then sets the timer from the newer state.
    if (Object.keys(patch).length > 0) store.set(patch);
  };
  const follow = (first: boolean) => {
    const s = store.get();
    const was = seen;
    seen = s;
    if (!first && WATCHED.every((k) => s[k] === was[k])) return;
    const active = s.connecting || s.reconnecting || s.connected;
    const attempting = s.connecting || s.reconnecting;
    const wasAttempting = was.connecting || was.reconnecting;
    if ((s.connecting !== was.connecting || s.reconnecting !== was.reconnecting) && attempting) {
      w.attemptStartedMs = Date.now();
      w.blockedClock = freshBlockedClock();
    }
    // A session that has just come up (or been repaired) gets its own ten
    // seconds: its statistics start empty, and the attempt's stall must not
    // show the card over a tunnel that works.
    if (wasAttempting && !attempting && s.connected) w.blockedClock = freshBlockedClock();
    stop();
    if (!active) {
      w.blockedClock = freshBlockedClock();
      if (!sameCard(s.blocked, HIDDEN) || s.blockedDismissed) store.set({ blocked: HIDDEN, blockedDismissed: false });
      return;
    }
    evaluate();
  };
  follow(true);
  const unsubscribe = store.subscribe(() => follow(false));
  return () => {
    unsubscribe();
    stop();
  };
}
