// What every operation is handed: the store, the values no screen shows,
// and the few calls that belong to the modules above. Those are injected by
// the root, so that the connection's modules and the root's own never
// import one another.

import { loadSeenNotices } from '../shield/shield';
import type { RootStore } from './store';

/** The blocked-network detector's clock over one stall. */
export interface BlockedClock {
  stallSinceMs: number;
  rxAtStall: number;
  visible: boolean;
  rxRiseSamples: number;
}

export function freshBlockedClock(): BlockedClock {
  return { stallSinceMs: 0, rxAtStall: 0, visible: false, rxRiseSamples: 0 };
}

/** A move of the tunnel to a new path, as the statistics first told of it. */
export interface PathMove {
  /** Unix second of the first answer that told of the move. */
  sinceSec: number;
  /** The received counter in that answer. */
  rxBytes: number;
}

/**
 * The session's traffic as the statistics poll reads it: the counters of
 * the last answer, since when something sent has had nothing back, and the
 * one probe into the tunnel that settles whether that is a stall.
 */
export interface TrafficWatch {
  rx: number;
  tx: number;
  /** When the sent counter first rose with nothing received since (0: everything sent had an answer). */
  unansweredSinceMs: number;
  probing: boolean;
  /** The probe went unanswered: the tunnel passes nothing until the received counter rises. */
  stalled: boolean;
}

export function freshTrafficWatch(): TrafficWatch {
  return { rx: -1, tx: -1, unansweredSinceMs: 0, probing: false, stalled: false };
}

/** Values no screen shows; read at the moment of use. */
export interface WorkingValues {
  userStopped: boolean;
  /** Unix second of the statistics answer last put in the state. */
  statsShownSec: number;
  signOutGeneration: number;
  reconnectTimer: ReturnType<typeof setTimeout> | null;
  alive: boolean;
  reconnectActive: boolean;
  recovering: boolean;
  ownsRecoveryException: boolean;
  recoveryGeneration: number;
  recoveryClosedByWatchdog: boolean;
  peerGoneLatch: boolean;
  switchPending: boolean;
  connectClickBusy: boolean;
  disconnectBusy: boolean;
  pendingPeerId: string;
  connectionEpoch: number;
  retryIndex: number;
  /** An attempt runs, even after the watchdog has shown it as failed. */
  attemptRunning: boolean;
  /** Raised whenever the user stops the session; an attempt that sees it move undoes its work. */
  stopCount: number;
  /** The reconnect mark was set by the native side's own repair, not by a scheduled series. */
  nativeRepair: boolean;
  /** The native side is moving the tunnel to a new path: what the first answer of the move read (null: no move). */
  pathMove: PathMove | null;
  traffic: TrafficWatch;
  /** Home says "Reconnecting…" for a stall the traffic showed, not for a repair. */
  stallShown: boolean;
  /** When the current attempt or repair began, for the blocked-network detector (0: none). */
  attemptStartedMs: number;
  blockedClock: BlockedClock;
  /** Grows with every Shield flag change; only the latest change may roll back. */
  shieldChange: number;
  /** Shield notice ids already handled on this device (kept in web storage), oldest first. */
  shieldSeen: string[];
  /** When the last Shield desktop notification went out (for the life of the interface). */
  lastShieldNotifyMs: number;
  /** The stale check found this user's tunnel running before anyone was signed in: it is asked again at the sign-in. */
  liveTunnelAwaitsUser: boolean;
}

export function newWorkingValues(): WorkingValues {
  return {
    userStopped: false,
    statsShownSec: 0,
    signOutGeneration: 0,
    reconnectTimer: null,
    alive: true,
    reconnectActive: false,
    recovering: false,
    ownsRecoveryException: false,
    recoveryGeneration: 0,
    recoveryClosedByWatchdog: false,
    peerGoneLatch: false,
    switchPending: false,
    connectClickBusy: false,
    disconnectBusy: false,
    pendingPeerId: '',
    connectionEpoch: 0,
    retryIndex: 0,
    attemptRunning: false,
    stopCount: 0,
    nativeRepair: false,
    pathMove: null,
    traffic: freshTrafficWatch(),
    stallShown: false,
    attemptStartedMs: 0,
    blockedClock: freshBlockedClock(),
    shieldChange: 0,
    shieldSeen: loadSeenNotices(),
    lastShieldNotifyMs: 0,
    liveTunnelAwaitsUser: false,
  };
}

/** cancelReconnectTimer forgets a pending reconnect. */
export function cancelReconnectTimer(w: WorkingValues): void {
  if (w.reconnectTimer !== null) clearTimeout(w.reconnectTimer);
  w.reconnectTimer = null;
}

export interface RootDeps {
  store: RootStore;
  work: WorkingValues;
  linuxDesktop: boolean;
  /** Starts a Disconnect of the running session (the connection's own module); not awaited. */
  startDisconnect: () => void;
  /** Leaves the signed-in screens after the service refused the session (the root's own module). */
  sessionExpired: () => void;
}
