// The tunnel's traffic numbers and health while a session is up, asked of
// the native side every 1.5 s. The native network follower reports through
// the same answer whether it is repairing the tunnel under a changed network
// and whether it gave up: a repair keeps the session and shows
// "Reconnecting…", a give-up ends the session here, since no other native
// event ever reaches the interface.

import { command, type WgTransferStats } from '../commands';
import { deletePeer } from '../api/peers';
import { cancelReconnectTimer, freshTrafficWatch, type PathMove, type RootDeps, type TrafficWatch } from '../state/deps';
import { handshakeFresh } from './handshake';
import { setStatus, setStatusText } from './status';
import { TEXT_RECONNECTING, TEXT_TAP_TO_RECONNECT, mapStatusText, repairText } from './statusText';
import { handshakeAge } from './homeView';

export const STATS_PERIOD_MS = 1_500;
/** How long something sent may go without anything received before the tunnel is probed. */
export const UNANSWERED_LIMIT_MS = 20_000;

/** What one answer says about the session. */
export interface StatsVerdict {
  healthy: boolean;
  gaveUp: boolean;
  /** The follower's notice, trimmed; empty when there is none. */
  notice: string;
  /** The notice tells of a repair in progress rather than an end. */
  keepsSession: boolean;
  stalled: boolean;
  repairing: boolean;
}

/** judgeStats reads one answer at the given Unix second; a flag counts only when it is exactly true. */
export function judgeStats(a: Partial<WgTransferStats>, nowSec: number): StatsVerdict {
  const hs = a.last_handshake_sec;
  const age = typeof hs === 'number' && Number.isFinite(hs) && hs > 0 ? nowSec - hs : -1;
  // An older native side does not report the path: absent means good.
  const healthy = a.interface_up === true && a.underlay_path_ok !== false && handshakeFresh(age);
  const notice = typeof a.underlay_notice === 'string' ? a.underlay_notice.trim() : '';
  const keepsSession = /^reconnecting\b/i.test(notice);
  const stalled = a.stalled === true;
  const repairing = stalled || (!healthy && (a.underlay_reconnecting === true || keepsSession));
  return { healthy, gaveUp: a.underlay_gave_up === true, notice, keepsSession, stalled, repairing };
}

/**
 * provenOnPath: the tunnel answers on the path it was moved to, by a
 * handshake at or after the move was first reported or by data received
 * since. A handshake from before the move stays "fresh" for three minutes
 * while nothing gets through the new path, so freshness alone proves
 * nothing here.
 */
export function provenOnPath(move: PathMove, a: Partial<WgTransferStats>): boolean {
  const hs = a.last_handshake_sec;
  const rx = a.rx_bytes;
  if (typeof hs === 'number' && Number.isFinite(hs) && hs >= move.sinceSec) return true;
  return typeof rx === 'number' && Number.isFinite(rx) && rx > move.rxBytes;
}

/** pathRepair: the native side is moving the tunnel to another path (a repair of a stall on the same path is not one). */
function pathRepair(v: StatsVerdict, a: Partial<WgTransferStats>): boolean {
  return v.repairing && !v.stalled && (a.underlay_reconnecting === true || v.keepsSession);
}

/**
 * endRepair ends a repair the native side reported, once the tunnel answers
 * without one. A series of recovery attempts scheduled here keeps its mark
 * and its "Reconnecting…": the old tunnel may look healthy while a switch
 * to Stealth is still being retried, and a gone peer must not start a
 * second repair that would cut the series short.
 */
function endRepair(d: RootDeps, healthy: boolean): void {
  const { store, work: w } = d;
  const native = w.reconnectActive && w.nativeRepair;
  if (native) {
    w.reconnectActive = false;
    w.nativeRepair = false;
    store.set({ reconnecting: false, statusSticky: false });
  }
  if ((native || (healthy && !w.reconnectActive)) && repairText(store.get().statusMsg)) setStatusText(store, '');
}

/** endProofWait ends the "Reconnecting…" kept while a moved tunnel awaited its proof, unless a repair series holds it. */
function endProofWait(d: RootDeps): void {
  const { store, work: w } = d;
  if (w.reconnectActive || !store.get().reconnecting) return;
  store.set({ reconnecting: false, statusSticky: false });
  if (repairText(store.get().statusMsg)) setStatusText(store, '');
}

/**
 * endSession tears the session down in the interface after the native side
 * gave it up. The native side already acted, so nothing is sent to it; the
 * kill switch may still hold the machine, which the text then says.
 */
function endSession(d: RootDeps, notice: string): void {
  const { store, work: w } = d;
  const text = notice === '' ? TEXT_TAP_TO_RECONNECT : mapStatusText(notice);
  const peer = store.get().activePeerId;
  w.userStopped = false;
  w.reconnectActive = false;
  w.nativeRepair = false;
  w.pathMove = null;
  w.peerGoneLatch = false;
  // Nothing is left to repair: a pending recovery must not run against it.
  cancelReconnectTimer(w);
  store.set({ reconnecting: false, connected: false, connectionMode: '', transport: '', activePeerId: '', wgStats: null });
  if (/restore internet/i.test(text)) store.set({ killSwitchBlocked: true });
  setStatus(store, text, true);
  void deletePeer(peer);
}

/**
 * sameAsShown: the answer holds the values already in the state, and the
 * handshake's age reads the same now as when they were put there. A quiet
 * tunnel answers alike for most polls between its keepalives; such an
 * answer changes nothing on screen and must not redraw the window.
 */
export function sameAsShown(shown: Partial<WgTransferStats> | null, answer: Partial<WgTransferStats>, shownSec: number, nowSec: number): boolean {
  if (!shown) return false;
  const keys = Object.keys(answer) as Array<keyof WgTransferStats>;
  if (keys.length !== Object.keys(shown).length || keys.some((k) => shown[k] !== answer[k])) return false;
  const hs = typeof answer.last_handshake_sec === 'number' ? answer.last_handshake_sec : 0;
  return handshakeAge(hs, shownSec) === handshakeAge(hs, nowSec);
}

/** What one answer's counters say about the traffic. */
export interface TrafficStep {
  next: TrafficWatch;
  /** Ask the tunnel's gateway now: something sent has had nothing back for the limit. */
  probe: boolean;
  /** Something came in since the last answer. */
  received: boolean;
}

const counter = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);

/**
 * watchTraffic reads the counters the poll already has: a rise of the
 * received one is traffic, a rise of the sent one with nothing received
 * since starts the clock, and after the limit one probe is due. An idle
 * tunnel sends nothing, and its keepalives are answered by the probe, so
 * neither reads as a stall.
 */
export function watchTraffic(t: TrafficWatch, rx: number, tx: number, nowMs: number): TrafficStep {
  // The first answer, a new link (counters that went back) or anything received: the clock starts over.
  if (t.rx < 0 || rx < t.rx || tx < t.tx || rx > t.rx) {
    return { next: { rx, tx, unansweredSinceMs: 0, probing: t.probing, stalled: false }, probe: false, received: t.rx >= 0 };
  }
  const since = t.unansweredSinceMs !== 0 ? t.unansweredSinceMs : tx > t.tx ? nowMs : 0;
  const probe = !t.stalled && !t.probing && since !== 0 && nowMs - since >= UNANSWERED_LIMIT_MS;
  return { next: { rx, tx, unansweredSinceMs: since, probing: t.probing, stalled: t.stalled }, probe, received: false };
}

/** probeAnswered folds the probe's answer into the watch; something received meanwhile already settled it. */
export function probeAnswered(t: TrafficWatch, answered: boolean): TrafficWatch {
  if (t.unansweredSinceMs === 0) return { ...t, probing: false };
  return { ...t, probing: false, unansweredSinceMs: answered ? 0 : t.unansweredSinceMs, stalled: !answered };
}

/** probeTunnel asks the tunnel's gateway once; only a plain "no answer" counts as one. */
async function probeTunnel(d: RootDeps): Promise<void> {
  const epoch = d.work.connectionEpoch;
  let answered = true;
  try {
    answered = (await command('tunnel_probe'))?.answered !== false;
  } catch {
    // Without the probe nothing is known: no stall is claimed.
  }
  if (epoch !== d.work.connectionEpoch || !d.store.get().connected) return;
  d.work.traffic = probeAnswered(d.work.traffic, answered);
}

/**
 * showStall: the tunnel sends and nothing comes back, the probe included.
 * Home says so ("Reconnecting…", the stalled words) until traffic is
 * received again; a repair series that holds the mark keeps its own words.
 */
function showStall(d: RootDeps, answer: Partial<WgTransferStats>, nowSec: number): void {
  const { store, work: w } = d;
  w.statsShownSec = nowSec;
  // A repair series or an attempt in place (a switch to Stealth) owns the words meanwhile.
  if (w.reconnectActive || w.attemptRunning) return;
  w.stallShown = true;
  const s = store.get();
  if (!s.reconnecting || !s.repairStalled) store.set({ reconnecting: true, repairStalled: true });
  if (!sameAsShown(s.wgStats, answer, w.statsShownSec, nowSec)) store.set({ wgStats: answer as WgTransferStats });
  if (store.get().statusMsg !== TEXT_RECONNECTING) setStatus(store, TEXT_RECONNECTING, false);
}

/** endStall: traffic came back; the stall's words go, unless a repair holds them. */
function endStall(d: RootDeps): void {
  const { store, work: w } = d;
  if (store.get().repairStalled) store.set({ repairStalled: false });
  const shown = w.stallShown;
  w.stallShown = false;
  if (!shown || w.reconnectActive || w.attemptRunning || w.pathMove !== null || !store.get().reconnecting) return;
  store.set({ reconnecting: false, statusSticky: false });
  if (repairText(store.get().statusMsg)) setStatusText(store, '');
}

/** takeStatsAnswer acts on one statistics answer of the running session. */
export function takeStatsAnswer(d: RootDeps, answer: Partial<WgTransferStats>, nowSec: number, nowMs: number = nowSec * 1000): void {
  const { store, work: w } = d;
  const v = judgeStats(answer, nowSec);
  const traffic = watchTraffic(w.traffic, counter(answer.rx_bytes), counter(answer.tx_bytes), nowMs);
  w.traffic = traffic.next;
  if (pathRepair(v, answer) && w.pathMove === null) {
    w.pathMove = { sinceSec: nowSec, rxBytes: typeof answer.rx_bytes === 'number' ? answer.rx_bytes : 0 };
  }
  // Until the tunnel is proven on its new path, "healthy" is the old path's handshake speaking.
  const unproven = w.pathMove !== null && !provenOnPath(w.pathMove, answer);
  if (w.pathMove !== null && !unproven) {
    w.pathMove = null;
    endProofWait(d);
  }
  // A handshake younger than three minutes says nothing of a tunnel that passes nothing now.
  if (v.healthy && !v.gaveUp && !v.stalled && !unproven && !w.traffic.stalled) endRepair(d, true);
  if (v.gaveUp || (v.notice !== '' && !v.keepsSession)) {
    endSession(d, v.notice);
    return;
  }
  if (!v.repairing && unproven) {
    // The native side is done and only the proof is awaited: its repair
    // mark goes, so that a repair of the session (a peer gone at the
    // service) may still start, while Home keeps saying Reconnecting….
    if (w.reconnectActive && w.nativeRepair) {
      w.reconnectActive = false;
      w.nativeRepair = false;
    }
    w.statsShownSec = nowSec;
    if (w.reconnectActive) return;
    store.set({ reconnecting: true, wgStats: answer as WgTransferStats });
    if (store.get().statusMsg !== TEXT_RECONNECTING) setStatus(store, TEXT_RECONNECTING, false);
    return;
  }
  if (v.repairing) {
    w.userStopped = false;
    // The native side's repair takes the mark only when no series holds it.
    if (!w.reconnectActive) w.nativeRepair = true;
    w.reconnectActive = true;
    w.statsShownSec = nowSec;
    // A stall once told stays told for this repair: the release and the
    // rebuilds that follow it are no move of the network.
    // A stall reported while the path moves is the move's doing.
    const stalled = (v.stalled && answer.underlay_path_ok !== false) || w.traffic.stalled || store.get().repairStalled;
    store.set({ reconnecting: true, repairStalled: stalled, wgStats: answer as WgTransferStats });
    setStatus(store, TEXT_RECONNECTING, false);
    return;
  }
  if (traffic.probe) {
    w.traffic = { ...w.traffic, probing: true };
    void probeTunnel(d);
  }
  if (w.traffic.stalled) {
    showStall(d, answer, nowSec);
    return;
  }
  if (traffic.received || store.get().repairStalled || w.stallShown) endStall(d);
  endRepair(d, false);
  if (sameAsShown(store.get().wgStats, answer, w.statsShownSec, nowSec)) return;
  w.statsShownSec = nowSec;
  store.set({ wgStats: answer as WgTransferStats });
}

/** startStatsPoll polls while connected (first poll at once); answers its removal. */
export function startStatsPoll(d: RootDeps): () => void {
  let timer: ReturnType<typeof setInterval> | null = null;
  let round = 0;
  const poll = async (mine: number) => {
    let answer: unknown;
    try {
      answer = await command('wireguard_stats');
    } catch {
      // the next poll asks again
      return;
    }
    // An answer is the session's only while its polling runs and nobody is taking the session down.
    if (mine !== round || !d.store.get().connected || d.work.userStopped || d.work.disconnectBusy) return;
    if (answer && typeof answer === 'object') takeStatsAnswer(d, answer as Partial<WgTransferStats>, Math.floor(Date.now() / 1000));
  };
  const stop = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
    round += 1;
  };
  let connected = false;
  let reconnecting = false;
  const follow = () => {
    const was = d.store.get();
    // What a session showed goes with it, unless a repair is still under way.
    if (!was.connected && !was.reconnecting && [was.wgStats, was.dnsGateway, was.dnsBlockedLatest, was.dnsBlockedBaseline].some((v) => v !== null)) {
      d.store.set({ wgStats: null, dnsGateway: null, dnsBlockedLatest: null, dnsBlockedBaseline: null });
    }
    const s = d.store.get();
    if (s.connected === connected && s.reconnecting === reconnecting) return;
    // Each session's traffic is read from its own first answer.
    if (s.connected !== connected) {
      d.work.traffic = freshTrafficWatch();
      d.work.stallShown = false;
    }
    if (!s.connected && s.repairStalled) d.store.set({ repairStalled: false });
    connected = s.connected;
    reconnecting = s.reconnecting;
    stop();
    if (!connected) {
      d.work.pathMove = null;
      return;
    }
    const mine = round;
    void poll(mine);
    timer = setInterval(() => void poll(mine), STATS_PERIOD_MS);
  };
  follow();
  const unsubscribe = d.store.subscribe(follow);
  return () => {
    unsubscribe();
    stop();
  };
}
