// The tunnel's traffic numbers and health while a session is up, asked of
// the native side every 1.5 s. The native network follower reports through
// the same answer whether it is repairing the tunnel under a changed network
// and whether it gave up: a repair keeps the session and shows
// "Reconnecting…", a give-up ends the session here, since no other native
// event ever reaches the interface.

import { command, type WgTransferStats } from '../commands';
import { deletePeer } from '../api/peers';
import { cancelReconnectTimer, type PathMove, type RootDeps } from '../state/deps';
import { handshakeFresh } from './handshake';
import { setStatus, setStatusText } from './status';
import { TEXT_RECONNECTING, TEXT_TAP_TO_RECONNECT, mapStatusText, repairText } from './statusText';
import { handshakeAge } from './homeView';

export const STATS_PERIOD_MS = 1_500;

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

/** takeStatsAnswer acts on one statistics answer of the running session. */
export function takeStatsAnswer(d: RootDeps, answer: Partial<WgTransferStats>, nowSec: number): void {
  const { store, work: w } = d;
  const v = judgeStats(answer, nowSec);
  if (pathRepair(v, answer) && w.pathMove === null) {
    w.pathMove = { sinceSec: nowSec, rxBytes: typeof answer.rx_bytes === 'number' ? answer.rx_bytes : 0 };
  }
  // Until the tunnel is proven on its new path, "healthy" is the old path's handshake speaking.
  const unproven = w.pathMove !== null && !provenOnPath(w.pathMove, answer);
  if (w.pathMove !== null && !unproven) {
    w.pathMove = null;
    endProofWait(d);
  }
  if (v.healthy && !v.gaveUp && !v.stalled && !unproven) endRepair(d, true);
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
    store.set({ reconnecting: true, wgStats: answer as WgTransferStats });
    setStatus(store, TEXT_RECONNECTING, false);
    return;
  }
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
