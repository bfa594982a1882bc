// Bringing a tunnel up and down from the interface. One routine serves the
// Connect click and the repairs: a fresh key pair and peer every time, the
// previous session's peer removed, the tunnel configuration built from the
// service's reply and handed to the native side. A recovery works inside a
// running tunnel through a short-lived hole in the kill switch, within a
// fixed budget.

import { command, type ConnectResult, type WgTunnelConfig } from '../commands';
import { ApiError, SessionExpiredError } from '../api/errors';
import { registrationUsable } from '../api/offer';
import {
  TEXT_BAD_CONFIG,
  deletePeer,
  deviceId,
  deviceMetadata,
  registerPeer,
  routesOf,
  type DeviceMetadata,
  type RegistrationReply,
} from '../api/peers';
import { cancelReconnectTimer, freshTrafficWatch, type RootDeps } from '../state/deps';
import type { RootState } from '../state/rootState';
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

/** One attempt: what it began with and what it has made so far. */
interface Attempt {
  d: RootDeps;
  /** A repair inside the running tunnel, through the kill switch's hole, within the budget. */
  recovery: boolean;
  stealth: boolean;
  /** What the window showed when the attempt began. */
  transportBefore: RootState['transport'];
  sessionBefore: boolean;
  startedAt: number;
  stopMark: number;
  /** The recovery's claim on the hole (0: a plain attempt). */
  generation: number;
  /** The peer this attempt registered, its own to remove until the session takes it. */
  newPeer: string;
  tunnelUp: boolean;
}

/** What the service's reply gives the tunnel. */
interface Offer {
  allowed: string[];
  dns: string;
  /** Empty unless the attempt runs over Stealth. */
  stealthEndpoint: string;
  stealthPrefix: string;
}

/** connectAttempt brings the tunnel up with a new peer; failures go to the status, never thrown. */
export async function connectAttempt(d: RootDeps, opts: AttemptOptions = {}): Promise<boolean> {
  const a = beginAttempt(d, opts);
  if (a === null) return false;
  let succeeded = false;
  try {
    if (a.recovery) await openRecoveryHole(a);
    await removePreviousPeer(a);
    checkpoint(a);
    await requireEngine(a);
    const keys = await command('generate_wg_keys');
    const metadata = await deviceMetadata();
    afterWait(a);
    checkpoint(a);
    const reply = await registerNewPeer(a, keys.public_key, metadata);
    const offer = readOffer(a, reply);
    d.store.set({ awaitingService: false });
    showEndpoint(a, reply, offer);
    checkpoint(a);
    await bringUp(a, tunnelConfig(a, keys.private_key, reply, offer));
    takeSession(a, offer.dns);
    succeeded = true;
    return true;
  } catch (failure) {
    await undoAttempt(a, failure);
    if (failure !== STOPPED && failure !== ENDED) reportFailure(a, failure);
    return false;
  } finally {
    if (a.recovery) await releaseRecoveryHole(a);
    endAttempt(a, succeeded);
  }
}

/** beginAttempt marks an attempt as running; null when none may start now. */
function beginAttempt(d: RootDeps, opts: AttemptOptions): Attempt | null {
  const { store, work: w } = d;
  const start = store.get();
  // attemptRunning also covers an attempt that the watchdog already showed as failed.
  if (start.connecting || w.attemptRunning || (start.connected && !opts.isReconnect)) return null;
  const recovery = opts.recover === true;
  const stealth = start.transportChoice === 'stealth';
  if (!recovery) setStatus(store, '', false);
  const generation = recovery ? claimRecoveryHole(d) : 0;
  const a: Attempt = {
    d,
    recovery,
    stealth,
    transportBefore: start.transport,
    sessionBefore: start.connected,
    startedAt: Date.now(),
    stopMark: w.stopCount,
    generation,
    newPeer: '',
    tunnelUp: false,
  };
  w.connectionEpoch += 1;
  w.attemptRunning = true;
  w.pendingPeerId = '';
  // A repair runs inside a session whose own stall the detector watches; a
  // plain attempt waits on the service first.
  store.set({ connecting: true, awaitingService: !recovery, transport: stealth ? 'stealth' : '' });
  return a;
}

/** afterWait ends the attempt when the user stopped the session while it waited. */
function afterWait(a: Attempt): void {
  if (a.d.work.stopCount !== a.stopMark) throw STOPPED;
}

/** removePreviousPeer removes the peer of the session this attempt replaces. */
async function removePreviousPeer(a: Attempt): Promise<void> {
  const { store } = a.d;
  const previous = store.get().activePeerId;
  if (!previous) return;
  checkpoint(a);
  await removePeer(a, previous);
  if (store.get().activePeerId === previous) store.set({ activePeerId: '' });
  afterWait(a);
}

async function requireEngine(a: Attempt): Promise<void> {
  const available = await command('wireguard_available');
  afterWait(a);
  if (available !== true) throw new Error(TEXT_NO_ENGINE);
}

async function registerNewPeer(a: Attempt, publicKey: string, metadata: DeviceMetadata): Promise<RegistrationReply> {
  const { store, work: w } = a.d;
  const reply = await registerPeer(
    { public_key: publicKey, device_id: deviceId(), ...metadata, shield: { ...store.get().shieldFlags } },
    a.recovery ? budgetLeft(a) : undefined,
  );
  a.newPeer = text(reply.peer_id);
  w.pendingPeerId = a.newPeer;
  afterWait(a);
  return reply;
}

/** readOffer takes what the tunnel needs from the reply; a reply that lacks it fails the attempt with the person's text. */
function readOffer(a: Attempt, reply: RegistrationReply): Offer {
  if (!registrationUsable(reply)) throw new ApiError(TEXT_BAD_CONFIG, 0);
  const allowed = tunnelRanges(routesOf(reply), a.d.store.get().excludeLan);
  const stealthEndpoint = text(reply.stealth_endpoint);
  const stealthPrefix = text(reply.stealth_path_prefix);
  const offered = reply.stealth_available === true && stealthEndpoint !== '' && stealthPrefix !== '';
  if (a.stealth && !offered) throw new Error(TEXT_STEALTH_UNAVAILABLE);
  const dns = text(reply.dns_server).trim();
  if (dns === '') throw new Error(TEXT_NO_DNS);
  return { allowed, dns, stealthEndpoint: a.stealth ? stealthEndpoint : '', stealthPrefix: a.stealth ? stealthPrefix : '' };
}

/** showEndpoint keeps the server's endpoint for the diagnostic report. */
function showEndpoint(a: Attempt, reply: RegistrationReply, offer: Offer): void {
  a.d.store.set({
    endpoint: pickReportEndpoint(text(reply.server_endpoint), text(reply.server_endpoint_wan), offer.stealthEndpoint, a.stealth ? 'stealth' : 'udp'),
  });
}

function tunnelConfig(a: Attempt, privateKey: string, reply: RegistrationReply, offer: Offer): WgTunnelConfig {
  return {
    private_key: privateKey,
    address: hostPrefix(text(reply.assigned_ip)),
    dns: offer.dns,
    server_public_key: text(reply.server_public_key),
    endpoint: text(reply.server_endpoint),
    endpoint_lan: text(reply.server_endpoint_lan),
    endpoint_wan: text(reply.server_endpoint_wan),
    allowed_ips: offer.allowed,
    peer_id: a.newPeer,
    preshared_key: text(reply.preshared_key),
    stealth_endpoint: offer.stealthEndpoint,
    stealth_path_prefix: offer.stealthPrefix,
    ...(a.d.store.get().excludeLan ? { allow_lan: true } : {}),
  };
}

/** bringUp hands the configuration to the native side: a new tunnel, or for a recovery a swap inside the running one. */
async function bringUp(a: Attempt, config: WgTunnelConfig): Promise<void> {
  const answer: ConnectResult = a.recovery
    ? await command('recover_wireguard', { timeoutSecs: stepSecs(a), config })
    : await command('connect_wireguard', { config });
  a.tunnelUp = answer?.success === true;
  // The swap may be live; whoever took the hole over decides what follows.
  if (holeTakenOver(a)) await leaveTakenOverHole(a);
  afterWait(a);
  if (!a.tunnelUp) throw new Error(text(answer?.message) || 'WireGuard connection failed');
}

/** takeSession makes the new tunnel the session the window shows. */
function takeSession(a: Attempt, dns: string): void {
  const { store, work: w } = a.d;
  w.connectionEpoch += 1;
  w.pendingPeerId = '';
  w.userStopped = false;
  w.retryIndex = 0;
  // A repair keeps the gone-peer latch: a peer gone again right after it is not repaired twice.
  if (!a.recovery) w.peerGoneLatch = false;
  // The bring-up proved its handshake: no earlier move of the path awaits proof.
  w.pathMove = null;
  store.set({
    transport: a.stealth ? 'stealth' : 'udp',
    settingsChanged: false,
    statusSticky: false,
    connected: true,
    connectionMode: 'wireguard',
    activePeerId: a.newPeer,
    statusMsg: '',
    wgStats: null,
    dnsBlockedLatest: null,
    dnsBlockedBaseline: null,
    dnsGateway: dns,
  });
}

/** undoAttempt takes back what a failed attempt made: its peer, and after a stop its tunnel. */
async function undoAttempt(a: Attempt, failure: unknown): Promise<void> {
  const { store, work: w } = a.d;
  w.pendingPeerId = '';
  if (!a.recovery) store.set({ transport: '' });
  // The session still runs over what it ran before; the transport this
  // attempt tried is no one's to keep, and the next attempt takes the
  // user's choice afresh.
  else if (store.get().connected) store.set({ transport: a.transportBefore });
  // The user stopped the session meanwhile: take down what this attempt brought up.
  if (failure === STOPPED && a.tunnelUp) await command('disconnect_wireguard', {}).catch(() => undefined);
  if (a.newPeer) await removePeer(a, a.newPeer);
}

/** reportFailure shows why a plain attempt failed; a recovery's failure is for its caller to show. */
function reportFailure(a: Attempt, failure: unknown): void {
  const { d, stealth } = a;
  const { store } = d;
  if (failure instanceof SessionExpiredError) {
    d.sessionExpired();
    return;
  }
  if (a.recovery) return;
  // Stopped meanwhile (Disconnect, sign-out): a failure that arrives later,
  // a service that answered only after its deadline, is nobody's news, and
  // must not greet the next session.
  if (d.work.stopCount !== a.stopMark) return;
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
}

/** endAttempt clears the running marks; a switch to Stealth asked for meanwhile starts its attempt now. */
function endAttempt(a: Attempt, succeeded: boolean): void {
  const { d } = a;
  const { store, work: w } = d;
  const switchPending = w.switchPending;
  w.switchPending = false;
  w.attemptRunning = false;
  if (succeeded) {
    // A tunnel the attempt just proved owes nothing to a stall seen before it.
    w.traffic = freshTrafficWatch();
    w.stallShown = false;
    if (store.get().repairStalled) store.set({ repairStalled: false });
  }
  store.set({ connecting: false, awaitingService: false });
  if (switchPending && store.get().transportChoice === 'stealth' && !(succeeded && a.stealth) && !w.userStopped) {
    setTimeout(() => void connectAttempt(d, { isReconnect: true, recover: a.recovery || a.sessionBefore }), 0);
  }
}

// What a recovery does otherwise: it works through a hole in the kill
// switch that it claims, checks before each step that the hole is still its
// own and that the budget allows one more step, and gives each call what
// remains of the budget. The watchdog, or a newer recovery, may take the
// hole over at any time.

/** claimRecoveryHole answers the recovery's claim; any older claim is no longer owned. */
function claimRecoveryHole(d: RootDeps): number {
  const w = d.work;
  w.recoveryGeneration += 1;
  w.ownsRecoveryException = true;
  w.recovering = true;
  w.recoveryClosedByWatchdog = false;
  return w.recoveryGeneration;
}

const budgetLeft = (a: Attempt): number => ATTEMPT_BUDGET_MS - (Date.now() - a.startedAt);
/** A native step's own limit: what the budget leaves, between 1 and 8 seconds. */
const stepSecs = (a: Attempt): number => Math.min(8, Math.max(1, Math.floor(budgetLeft(a) / 1000)));
const holeTakenOver = (a: Attempt): boolean => a.recovery && a.d.work.recoveryGeneration !== a.generation;

/** checkpoint ends a recovery whose hole was taken over or whose budget is spent; a plain attempt goes on. */
function checkpoint(a: Attempt): void {
  if (a.recovery && (holeTakenOver(a) || budgetLeft(a) < LEAST_STEP_BUDGET_MS)) throw ENDED;
}

async function openRecoveryHole(a: Attempt): Promise<void> {
  checkpoint(a);
  const opened = await command('recovery_open', { timeoutSecs: stepSecs(a) });
  if (holeTakenOver(a)) await leaveTakenOverHole(a);
  afterWait(a);
  if (opened?.success !== true || budgetLeft(a) < LEAST_STEP_BUDGET_MS) throw ENDED;
}

/** leaveTakenOverHole closes this recovery's side of a hole another now owns and ends it; its peer is no longer its own to remove. */
async function leaveTakenOverHole(a: Attempt): Promise<never> {
  await command('recovery_close', { releaseLock: false }).catch(() => undefined);
  a.newPeer = '';
  throw ENDED;
}

/** releaseRecoveryHole closes the hole when it is still this recovery's. */
async function releaseRecoveryHole(a: Attempt): Promise<void> {
  const w = a.d.work;
  if (w.recoveryGeneration === a.generation) {
    w.recoveryGeneration += 1;
    await command('recovery_close', { releaseLock: true }).catch(() => undefined);
  }
  w.ownsRecoveryException = false;
  w.recovering = false;
}

/** removePeer deletes a peer at the service; a recovery's delete is held to the budget. */
function removePeer(a: Attempt, id: string): Promise<void> {
  return a.recovery ? deletePeer(id, true, Math.max(budgetLeft(a), 1)) : deletePeer(id);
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
