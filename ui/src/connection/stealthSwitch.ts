// Switch to Stealth from the blocked-network card: Stealth becomes the
// user's transport choice for good, and the running session is repaired
// over it in place, the kill switch staying up throughout. After a connect
// that failed for want of a handshake, the switch connects over Stealth.

import { cancelReconnectTimer, freshBlockedClock, type RootDeps } from '../state/deps';
import { saveTransportChoice } from '../state/storedSettings';
import { connectAttempt, onConnect } from './attempt';
import { scheduleReconnect } from './reconnect';
import { setStatusText } from './status';
import { TEXT_RECONNECTING } from './statusText';

/** reconnectToApplyShown: a changed setting waits and Home can apply it now (a session up, nothing else under way). */
export function reconnectToApplyShown(s: { settingsChanged: boolean; connected: boolean; connecting: boolean; reconnecting: boolean }): boolean {
  return s.settingsChanged && s.connected && !s.connecting && !s.reconnecting;
}

/** onReconnectToApply applies the changed settings to the running session, as Settings promised. */
export async function onReconnectToApply(d: RootDeps): Promise<void> {
  const s = d.store.get();
  if (!reconnectToApplyShown(s) || d.work.attemptRunning) return;
  d.work.userStopped = false;
  d.work.attemptStartedMs = Date.now();
  d.work.blockedClock = freshBlockedClock();
  await repairInPlace(d);
}

/** onSwitchToStealth makes Stealth the choice and repairs the session over it. */
export async function onSwitchToStealth(d: RootDeps): Promise<void> {
  const { store, work: w } = d;
  saveTransportChoice('stealth');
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
  await repairInPlace(d);
}

/**
 * repairInPlace brings the running session up again over the current
 * choices, inside the running tunnel's kill switch; a failure starts the
 * usual short series of repairs.
 */
export async function repairInPlace(d: RootDeps): Promise<void> {
  const { store, work: w } = d;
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
