// Asks the service every 5 seconds whether the session's peer still
// exists. A peer the service removed is repaired once with a recovery
// attempt; when that fails, or the peer is gone again, "Tap to reconnect"
// stays until the user acts. Only 404 and 410 act: a slow or failed answer
// says nothing about the peer.

import { SessionExpiredError } from '../api/errors';
import { getPeerStatus, listPeers, type PeerList } from '../api/peers';
import type { RootDeps } from '../state/deps';
import { scheduleReconnect } from './reconnect';
import { setStatus, setStatusText } from './status';
import { TEXT_RECONNECTING, TEXT_TAP_TO_RECONNECT } from './statusText';

export const PEER_PERIOD_MS = 5_000;

export type Liveness = 'alive' | 'refresh' | 'gone' | 'network';
export type LivenessAction = 'ignore' | 'latched' | 'in_flight' | 'create';

/** livenessClass classes the HTTP status of the peer request (0: no answer). */
export function livenessClass(status: number): Liveness {
  if (status === 200) return 'alive';
  if (status === 401) return 'refresh';
  if (status === 404 || status === 410) return 'gone';
  return 'network';
}

export function livenessAction(cls: Liveness, latched: boolean, busy: boolean): LivenessAction {
  if (cls !== 'gone') return 'ignore';
  if (latched) return 'latched';
  return busy ? 'in_flight' : 'create';
}

export interface PeerPollHooks {
  /** Receives each peer list (the Shield figures are read from it). */
  takePeerList?: (list: PeerList | null) => void;
}

/**
 * peerStatus answers the status of the peer request, or 0 when it failed or
 * took the limit (the request gives up at the limit itself; a lost session
 * that arrives after that is announced by the request layer).
 */
async function peerStatus(peerId: string): Promise<number> {
  try {
    return await getPeerStatus(peerId);
  } catch (failure) {
    if (failure instanceof SessionExpiredError) throw failure;
    return 0;
  }
}

/**
 * startPeerPoll runs the passes while a session with a peer is up (first
 * pass at once) and holds nothing otherwise; answers its removal.
 */
export function startPeerPoll(d: RootDeps, hooks: PeerPollHooks = {}): () => void {
  const { store, work: w } = d;
  let timer: ReturnType<typeof setInterval> | null = null;
  let round = 0;
  let checking = false;
  const live = (mine: number) => mine === round && store.get().connected;

  const pass = async (mine: number) => {
    try {
      const list = await listPeers();
      if (mine === round) hooks.takePeerList?.(list);
    } catch (failure) {
      if (failure instanceof SessionExpiredError) {
        d.sessionExpired();
        return;
      }
      // the next pass asks again
    }
    const s = store.get();
    if (!live(mine) || s.activePeerId === '' || w.userStopped || checking) return;
    checking = true;
    let status = 0;
    try {
      status = await peerStatus(s.activePeerId);
    } catch {
      // only a lost session arrives here
      d.sessionExpired();
      return;
    } finally {
      if (mine === round) checking = false;
    }
    if (!live(mine)) return;
    const cls = livenessClass(status);
    if (w.peerGoneLatch && cls === 'alive') {
      w.peerGoneLatch = false;
      if (store.get().statusMsg === TEXT_TAP_TO_RECONNECT) setStatusText(store, '');
    }
    const busy = w.reconnectActive || store.get().connecting || w.attemptRunning;
    switch (livenessAction(cls, w.peerGoneLatch, busy)) {
      case 'create':
        w.peerGoneLatch = true;
        setStatusText(store, TEXT_RECONNECTING);
        scheduleReconnect(d, { once: true });
        break;
      case 'latched':
        if (!w.reconnectActive && !store.get().connecting && !w.attemptRunning) setStatus(store, TEXT_TAP_TO_RECONNECT, true);
        break;
      default:
        break;
    }
  };

  const stop = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
    round += 1;
    checking = false;
  };
  let connected = false;
  let peer = '';
  const follow = () => {
    const s = store.get();
    if (s.connected === connected && s.activePeerId === peer) return;
    connected = s.connected;
    peer = s.activePeerId;
    stop();
    if (!connected || peer === '') {
      if (store.get().dnsBlockedLatest !== null || store.get().dnsBlockedBaseline !== null) {
        store.set({ dnsBlockedLatest: null, dnsBlockedBaseline: null });
      }
      hooks.takePeerList?.(null);
      return;
    }
    const mine = round;
    void pass(mine);
    timer = setInterval(() => void pass(mine), PEER_PERIOD_MS);
  };
  follow();
  const unsubscribe = store.subscribe(follow);
  return () => {
    unsubscribe();
    stop();
  };
}
