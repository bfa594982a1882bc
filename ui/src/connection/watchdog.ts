// The connect watchdog: an attempt that has run for 90 seconds is asked to
// stop softly. The native side refuses while its connect is still in
// flight (a password prompt left open), and the attempt then runs on.

import { command } from '../commands';
import { authorizedFetch } from '../api/authorized';
import { peerUrl, validPeerId } from '../api/peers';
import { cancelReconnectTimer, type RootDeps } from '../state/deps';
import { setStatus } from './status';
import { TEXT_TAP_TO_RECONNECT, TEXT_TIMED_OUT } from './statusText';

export const CONNECT_WATCHDOG_MS = 90_000;

export type WatchdogVerdict = 'ignore' | 'wait' | 'fail';

export function watchdogVerdict(epoch: number, activeEpoch: number, connecting: boolean, disconnectMessage: string): WatchdogVerdict {
  if (epoch !== activeEpoch || !connecting) return 'ignore';
  return disconnectMessage.toLowerCase().includes('still in progress') ? 'wait' : 'fail';
}

/** watchdogFired acts for the watchdog that noted the given epoch. */
export async function watchdogFired(d: RootDeps, epoch: number): Promise<void> {
  const { store, work: w } = d;
  if (watchdogVerdict(epoch, w.connectionEpoch, store.get().connecting, '') === 'ignore' && !w.recovering) return;
  if (w.recovering) {
    if (w.ownsRecoveryException) {
      w.recoveryGeneration += 1;
      w.ownsRecoveryException = false;
      w.recoveryClosedByWatchdog = true;
      command('recovery_close', { releaseLock: true }).catch(() => undefined);
    }
    setStatus(store, TEXT_TAP_TO_RECONNECT, true);
    return;
  }
  const taken = w.pendingPeerId;
  w.pendingPeerId = '';
  let message = '';
  try {
    const answer = await command('disconnect_wireguard', { soft: true });
    message = typeof answer?.message === 'string' ? answer.message : '';
  } catch {
    // counts as an answer with no message
  }
  if (watchdogVerdict(epoch, w.connectionEpoch, store.get().connecting, message) !== 'fail') return;
  if (validPeerId(taken)) {
    authorizedFetch(peerUrl(taken), { method: 'DELETE' }).then(
      (res) => res.cancel().catch(() => undefined),
      () => undefined,
    );
  }
  cancelReconnectTimer(w);
  store.set({ connecting: false, connected: false, connectionMode: '', transport: '', activePeerId: '' });
  setStatus(store, TEXT_TIMED_OUT, true);
}

/** startConnectWatchdog arms the watchdog whenever an attempt starts or changes transport; answers its removal. */
export function startConnectWatchdog(d: RootDeps): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let { connecting, transport } = d.store.get();
  const disarm = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const unsubscribe = d.store.subscribe(() => {
    const s = d.store.get();
    const changed = s.connecting !== connecting || s.transport !== transport;
    connecting = s.connecting;
    transport = s.transport;
    if (!changed) return;
    disarm();
    if (!s.connecting) return;
    const epoch = d.work.connectionEpoch;
    timer = setTimeout(() => {
      timer = null;
      void watchdogFired(d, epoch);
    }, CONNECT_WATCHDOG_MS);
  });
  return () => {
    unsubscribe();
    disarm();
  };
}
