// Switch to Stealth from the blocked-network card: Stealth becomes the
// user's transport choice for good, and the running session is repaired
// over it in place, the kill switch staying up throughout. After a connect
// that failed for want of a handshake, the switch connects over Stealth.

import type { RootDeps } from '../root/operations';
import { cancelReconnectTimer } from '../root/operations';
import { connectAttempt, onConnect } from './attempt';
import { freshBlockedClock } from './blockedNetwork';
import { scheduleReconnect } from './reconnect';
import { setStatusText } from './status';
import { TEXT_RECONNECTING } from './statusText';

export const TRANSPORT_CHOICE_KEY = 'tesmora_stealth_mode';

function storeChoice(): void {
  try {
    localStorage.setItem(TRANSPORT_CHOICE_KEY, 'stealth');
  } catch {
    // storage refused: the choice holds for this run
  }
}

/** onSwitchToStealth makes Stealth the choice and repairs the session over it. */
export async function onSwitchToStealth(d: RootDeps): Promise<void> {
  const { store, work: w } = d;
  storeChoice();
  w.userStopped = false;
  w.attemptStartedMs = Date.now();
  w.blockedClock = freshBlockedClock();
  store.set({ transportChoice: 'stealth', settingsChanged: false });
  const failed = store.get().blockedAfterFailure;
  store.set({ blockedAfterFailure: false });
  const s = store.get();
  if (s.connecting || w.attemptRunning) {
    // The running attempt's closing steps start the attempt over Stealth.
    w.switchPending = true;
    return;
  }
  if (!s.connected) {
    // The failed connect is tried again over Stealth, as the card offered;
    // otherwise no session is there to repair and the next Connect uses it.
    if (failed) await onConnect(d);
    return;
  }
  cancelReconnectTimer(w);
  w.reconnectActive = false;
  w.nativeRepair = false;
  store.set({ reconnecting: true });
  const ok = await connectAttempt(d, { isReconnect: true, recover: true });
  if (ok) {
    w.retryIndex = 0;
    w.reconnectActive = false;
    store.set({ reconnecting: false });
    setStatusText(store, '');
    return;
  }
  if (!w.userStopped && !w.recoveryClosedByWatchdog && store.get().connected) {
    w.retryIndex = 1;
    setStatusText(store, TEXT_RECONNECTING);
    scheduleReconnect(d);
    return;
  }
  w.reconnectActive = false;
  store.set({ reconnecting: false });
}
