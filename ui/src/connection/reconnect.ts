// Automatic repairs of a running session: one recovery attempt at once for
// a peer the service reports gone, or a short series after a failed switch
// to Stealth. A failed repair never retries without the user beyond that:
// it ends with the sticky "Tap to reconnect".

import { cancelReconnectTimer, type RootDeps } from '../state/deps';
import { connectAttempt } from './attempt';
import { setStatus, setStatusText } from './status';
import { TEXT_RECONNECTING, TEXT_TAP_TO_RECONNECT } from './statusText';

/** Delays of the series by retryIndex; a single repair waits nothing. */
export const RECONNECT_DELAYS_MS: Readonly<Record<number, number>> = { 1: 5_000, 2: 15_000 };
/** A series gives up once retryIndex + 1 reaches this. */
export const SERIES_ATTEMPTS = 3;

export interface ReconnectOptions {
  once?: boolean;
}

function stopMarks(d: RootDeps): void {
  d.work.reconnectActive = false;
  d.store.set({ reconnecting: false });
}

/** scheduleReconnect schedules recovery attempts of the running session. */
export function scheduleReconnect(d: RootDeps, opts: ReconnectOptions = {}): void {
  const { store, work: w } = d;
  if (w.reconnectActive || w.userStopped || store.get().connecting) return;
  w.reconnectActive = true;
  // The series owns the mark now; the statistics poll may not end it.
  w.nativeRepair = false;
  store.set({ reconnecting: true });
  setStatusText(store, TEXT_RECONNECTING);
  const delay = opts.once ? 0 : (RECONNECT_DELAYS_MS[w.retryIndex] ?? RECONNECT_DELAYS_MS[2]!);
  cancelReconnectTimer(w);
  w.reconnectTimer = setTimeout(() => {
    w.reconnectTimer = null;
    // A session that ended meanwhile has nothing left to repair.
    if (w.userStopped || !store.get().connected) {
      stopMarks(d);
      return;
    }
    void runRepair(d, opts.once === true);
  }, delay);
}

async function runRepair(d: RootDeps, once: boolean): Promise<void> {
  const { store, work: w } = d;
  const ok = await connectAttempt(d, { isReconnect: true, recover: true });
  if (ok) {
    w.retryIndex = 0;
    w.reconnectActive = false;
    store.set({ reconnecting: false, statusSticky: false });
    setStatusText(store, '');
    return;
  }
  if (w.userStopped) {
    // The user took the session down meanwhile: nothing to offer.
    stopMarks(d);
    return;
  }
  if (once || w.recoveryClosedByWatchdog || w.retryIndex + 1 >= SERIES_ATTEMPTS) {
    stopMarks(d);
    setStatus(store, TEXT_TAP_TO_RECONNECT, true);
    return;
  }
  w.retryIndex += 1;
  w.reconnectActive = false;
  if (store.get().connected) {
    setStatusText(store, TEXT_RECONNECTING);
    scheduleReconnect(d);
  } else {
    store.set({ reconnecting: false });
  }
}
