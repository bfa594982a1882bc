// Bringing a tunnel up and down from the interface. One routine serves the
// Connect click and the repairs: a fresh key pair and peer every time, the
// previous session's peer removed, the tunnel configuration built from the
// service's reply and handed to the native side. A recovery works inside a
// running tunnel through a short-lived hole in the kill switch, within a
// fixed budget.

import { command, type ConnectResult, type WgTunnelConfig } from '../commands';
import { SessionExpiredError } from '../api/errors';
import { deletePeer, deviceId, deviceMetadata, registerPeer, routesOf } from '../api/peers';
import { cancelReconnectTimer, type RootDeps } from '../state/deps';
import { hostPrefix, tunnelRanges } from './ranges';
import { pickReportEndpoint } from './reportEndpoint';
import { setStatus, setStatusText } from './status';
import {
  TEXT_DISCONNECT_WARNING,
  TEXT_DISCONNECTING,
  TEXT_NO_DNS,
  TEXT_NO_ENGINE,
  TEXT_STEALTH_UNAVAILABLE,
  TEXT_TEARDOWN_INCOMPLETE,
  connectFailureText,
  handshakeFailed,
  leftBlocked,
} from './statusText';

export const ATTEMPT_BUDGET_MS = 25_000;
export const LEAST_STEP_BUDGET_MS = 1_000;

export interface AttemptOptions {
  isReconnect?: boolean;
  recover?: boolean;
}

/** Ends an attempt early without a failure text (lost ownership, budget spent). */
const ENDED = Symbol('ended');
/** The user stopped the session while the attempt waited. */
const STOPPED = Symbol('stopped');

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/** connectAttempt brings the tunnel up with a new peer; failures go to the status, never thrown. */
export async function connectAttempt(d: RootDeps, opts: AttemptOptions = {}): Promise<boolean> {
  const { store, work: w } = d;
  const start = store.get();
  // attemptRunning also covers an attempt that the watchdog already showed as failed.
  if (start.connecting || w.attemptRunning || (start.connected && !opts.isReconnect)) return false;
  const recovery = opts.recover === true;
  const stealth = start.transportChoice === 'stealth';
  const sessionBefore = start.connected;
  if (!recovery) setStatus(store, '', false);
  let generation = 0;
  if (recovery) {
    w.recoveryGeneration += 1;
    generation = w.recoveryGeneration;
    w.ownsRecoveryException = true;
    w.recovering = true;
    w.recoveryClosedByWatchdog = false;
  }
  const startedAt = Date.now();
  const stopMark = w.stopCount;
  w.connectionEpoch += 1;
  w.attemptRunning = true;
  w.pendingPeerId = '';
  store.set({ connecting: true, transport: stealth ? 'stealth' : '' });

  const budgetLeft = () => ATTEMPT_BUDGET_MS - (Date.now() - startedAt);
  const owned = () => recovery && w.recoveryGeneration === generation;
  const stepSecs = () => Math.min(8, Math.max(1, Math.floor(budgetLeft() / 1000)));
  const recoveryCheck = () => {
    if (recovery && (!owned() || budgetLeft() < LEAST_STEP_BUDGET_MS)) throw ENDED;
  };
  const afterWait = () => {
    if (w.stopCount !== stopMark) throw STOPPED;
  };
  const removePeer = (id: string) => (recovery ? deletePeer(id, true, Math.max(budgetLeft(), 1)) : deletePeer(id));

  let newPeer = '';
  let tunnelUp = false;
  let succeeded = false;
  try {
    if (recovery) {
      recoveryCheck();
      const opened = await command('recovery_open', { timeoutSecs: stepSecs() });
      if (!owned()) {
        await command('recovery_close', { releaseLock: false }).catch(() => undefined);
        throw ENDED;
      }
      afterWait();
      if (opened?.success !== true || budgetLeft() < LEAST_STEP_BUDGET_MS) throw ENDED;
    }

    const previous = store.get().activePeerId;
    if (previous) {
      recoveryCheck();
      await removePeer(previous);
      if (store.get().activePeerId === previous) store.set({ activePeerId: '' });
      afterWait();
    }
    recoveryCheck();

    const available = await command('wireguard_available');
    afterWait();
    if (available !== true) throw new Error(TEXT_NO_ENGINE);

    const keys = await command('generate_wg_keys');
    const metadata = await deviceMetadata();
    afterWait();
    recoveryCheck();

    const reply = await registerPeer(
      { public_key: keys.public_key, device_id: deviceId(), ...metadata, shield: { ...store.get().shieldFlags } },
      recovery ? budgetLeft() : undefined,
    );
    newPeer = text(reply.peer_id);
    w.pendingPeerId = newPeer;
    afterWait();

    const allowed = tunnelRanges(routesOf(reply), store.get().excludeLan);
    const stealthEndpoint = text(reply.stealth_endpoint);
    const stealthPrefix = text(reply.stealth_path_prefix);
    const offered = reply.stealth_available === true && stealthEndpoint !== '' && stealthPrefix !== '';
    if (stealth && !offered) throw new Error(TEXT_STEALTH_UNAVAILABLE);
    const dns = text(reply.dns_server).trim();
    if (dns === '') throw new Error(TEXT_NO_DNS);

    store.set({
      endpoint: pickReportEndpoint(
        text(reply.server_endpoint),
        text(reply.server_endpoint_wan),
        stealth ? stealthEndpoint : '',
        stealth ? 'stealth' : 'udp',
      ),
    });
    recoveryCheck();

    const config: WgTunnelConfig = {
      private_key: keys.private_key,
      address: hostPrefix(text(reply.assigned_ip)),
      dns,
      server_public_key: text(reply.server_public_key),
      endpoint: text(reply.server_endpoint),
      endpoint_lan: text(reply.server_endpoint_lan),
      endpoint_wan: text(reply.server_endpoint_wan),
      allowed_ips: allowed,
      peer_id: newPeer,
      preshared_key: text(reply.preshared_key),
      stealth_endpoint: stealth ? stealthEndpoint : '',
      stealth_path_prefix: stealth ? stealthPrefix : '',
      ...(store.get().excludeLan ? { allow_lan: true } : {}),
    };
    const answer: ConnectResult = recovery
      ? await command('recover_wireguard', { timeoutSecs: stepSecs(), config })
      : await command('connect_wireguard', { config });
    tunnelUp = answer?.success === true;
    if (recovery && !owned()) {
      await command('recovery_close', { releaseLock: false }).catch(() => undefined);
      // The swap may be live; whoever took the exception decides what follows.
      newPeer = '';
      throw ENDED;
    }
    afterWait();
    if (!tunnelUp) throw new Error(text(answer?.message) || 'WireGuard connection failed');

    w.connectionEpoch += 1;
    w.pendingPeerId = '';
    w.userStopped = false;
    w.retryIndex = 0;
    if (!recovery) w.peerGoneLatch = false;
    store.set({
      transport: stealth ? 'stealth' : 'udp',
      settingsChanged: false,
      statusSticky: false,
      connected: true,
      connectionMode: 'wireguard',
      activePeerId: newPeer,
      statusMsg: '',
      wgStats: null,
      dnsBlockedLatest: null,
      dnsBlockedBaseline: null,
      dnsGateway: dns,
    });
    succeeded = true;
    return true;
  } catch (failure) {
    w.pendingPeerId = '';
    if (!recovery) store.set({ transport: '' });
    // The session still runs over what it ran before; the transport this
    // attempt tried is no one's to keep, and the next attempt takes the
    // user's choice afresh.
    else if (store.get().connected) store.set({ transport: start.transport });
    if (failure === STOPPED) {
      // The user stopped the session meanwhile: take down what this attempt brought up.
      if (tunnelUp) await command('disconnect_wireguard', {}).catch(() => undefined);
      if (newPeer) await removePeer(newPeer);
      return false;
    }
    if (newPeer) await removePeer(newPeer);
    if (failure === ENDED) return false;
    if (failure instanceof SessionExpiredError) {
      d.sessionExpired();
      return false;
    }
    if (recovery) return false;
    // A failure's message stays until the person acts on it or starts again:
    // gone after a few seconds, it left "Not connected" with no reason.
    setStatus(store, connectFailureText(failure, stealth), true);
    // The bring-up kept the machine blocked: Restore internet is offered
    // as for a kill switch left behind, and only the user lifts it.
    if (leftBlocked(failure)) store.set({ killSwitchBlocked: true });
    // No handshake over UDP: the network may drop WireGuard, which is what
    // Stealth is for. The card that says so during a long attempt would
    // come too late for this one, which gives up within seconds.
    const s = store.get();
    if (!stealth && handshakeFailed(failure) && s.transportChoice !== 'stealth' && !s.blockedDismissed) {
      store.set({ blockedAfterFailure: true });
    }
    return false;
  } finally {
    if (recovery) {
      if (w.recoveryGeneration === generation) {
        w.recoveryGeneration += 1;
        await command('recovery_close', { releaseLock: true }).catch(() => undefined);
      }
      w.ownsRecoveryException = false;
      w.recovering = false;
    }
    const switchPending = w.switchPending;
    w.switchPending = false;
    w.attemptRunning = false;
    store.set({ connecting: false });
    const now = store.get();
    if (switchPending && now.transportChoice === 'stealth' && !(succeeded && stealth) && !w.userStopped) {
      setTimeout(() => void connectAttempt(d, { isReconnect: true, recover: recovery || sessionBefore }), 0);
    }
  }
}

/** onConnect handles a Connect click. */
export async function onConnect(d: RootDeps): Promise<void> {
  const { store, work: w } = d;
  if (w.connectClickBusy || store.get().connecting) return;
  w.connectClickBusy = true;
  w.userStopped = false;
  cancelReconnectTimer(w);
  w.reconnectActive = false;
  w.recoveryClosedByWatchdog = false;
  w.peerGoneLatch = false;
  store.set({ reconnecting: false, statusSticky: false });
  try {
    await command('recovery_close', { releaseLock: false }).catch(() => undefined);
    await connectAttempt(d);
  } finally {
    w.connectClickBusy = false;
  }
}

/** onDisconnect takes the tunnel down and deletes the session's peer; the interface always ends disconnected. */
export async function onDisconnect(d: RootDeps): Promise<void> {
  const { store, work: w } = d;
  if (w.disconnectBusy) return;
  w.disconnectBusy = true;
  try {
    w.userStopped = true;
    w.stopCount += 1;
    cancelReconnectTimer(w);
    w.reconnectActive = false;
    store.set({ reconnecting: false });
    setStatusText(store, TEXT_DISCONNECTING);
    w.pendingPeerId = '';
    const peer = store.get().activePeerId;
    let problem = '';
    await command('recovery_close', { releaseLock: false }).catch(() => undefined);
    const s = store.get();
    if (s.connectionMode === 'wireguard' || s.activePeerId !== '') {
      try {
        const answer = await command('disconnect_wireguard', {});
        if (answer?.success !== true) problem = text(answer?.message) || TEXT_TEARDOWN_INCOMPLETE;
      } catch (failure) {
        problem = failure instanceof Error ? failure.message : TEXT_TEARDOWN_INCOMPLETE;
      }
    }
    if (peer) await deletePeer(peer);
    w.peerGoneLatch = false;
    store.set({
      connected: false,
      connectionMode: '',
      transport: '',
      activePeerId: '',
      wgStats: null,
      dnsBlockedLatest: null,
      dnsBlockedBaseline: null,
      dnsGateway: null,
      settingsChanged: false,
      statusSticky: false,
    });
    const p = problem.trim();
    const quiet = p === '' || p.toLowerCase().includes('disconnect authorization dismissed');
    setStatusText(store, quiet ? '' : TEXT_DISCONNECT_WARNING);
  } finally {
    w.disconnectBusy = false;
  }
}
