// What Home shows for a given state: the hero's phase and action, the
// status block, whether the statistics and the status line show, and the
// number formats. Plain functions so the table tests need no DOM.

import type { WgTransferStats } from '../commands';

export type HeroPhase = 'ready' | 'connecting' | 'reconnecting' | 'protected' | 'disconnecting';
export type HeroAction = 'connect' | 'disconnect' | null;

export interface HomeFlags {
  connected: boolean;
  /** An attempt or a reconnect runs. */
  connecting: boolean;
  statusMsg: string;
  restorePending: boolean;
}

/** reconnectingShown: the status tells of a repair in progress. */
export function reconnectingShown(statusMsg: string): boolean {
  return statusMsg.toLowerCase().startsWith('reconnecting');
}

/**
 * disconnectingShown: a Disconnect runs. It is told where every phase is
 * told, at the top and under the hero; the status message sits below the
 * statistics, out of the window, and the screen would say "Protected"
 * meanwhile.
 */
export function disconnectingShown(statusMsg: string): boolean {
  return statusMsg.toLowerCase().startsWith('disconnecting');
}

export function heroPhase(f: HomeFlags): HeroPhase {
  if (disconnectingShown(f.statusMsg)) return 'disconnecting';
  if (reconnectingShown(f.statusMsg)) return 'reconnecting';
  if (f.connected) return 'protected';
  if (f.connecting) return 'connecting';
  return 'ready';
}

export function heroAction(f: HomeFlags): HeroAction {
  if (disconnectingShown(f.statusMsg)) return null;
  const reconnecting = reconnectingShown(f.statusMsg);
  if (f.connecting && !reconnecting) return null;
  if (f.restorePending && !f.connected) return null;
  return f.connected || reconnecting ? 'disconnect' : 'connect';
}

export function actionLabel(phase: HeroPhase): string | null {
  if (phase === 'ready') return 'Connect';
  if (phase === 'connecting' || phase === 'disconnecting') return null;
  return 'Disconnect';
}

export interface StatusBlock {
  kicker: string;
  body: string;
  secured: boolean;
  chip: string;
}

/** What a repair under way answers: the path moved, the same path stopped answering, or no network is there at all. */
export type RepairCause = 'moved' | 'stalled' | 'offline';

export const TEXT_REPAIR_MOVED = 'The network changed. The VPN will reconnect on its own.';
export const TEXT_REPAIR_STALLED = 'This network may be blocking VPN connections. The VPN keeps trying to reconnect.';
export const TEXT_REPAIR_OFFLINE = 'No network connection. The VPN will reconnect when a network is back.';
const REPAIR_BODY: Record<RepairCause, string> = { moved: TEXT_REPAIR_MOVED, stalled: TEXT_REPAIR_STALLED, offline: TEXT_REPAIR_OFFLINE };

/** statusBlock is Home's top block, or null while neither connected, connecting nor disconnecting. */
export function statusBlock(f: HomeFlags, transport: string, repair: RepairCause = 'moved'): StatusBlock | null {
  if (disconnectingShown(f.statusMsg)) {
    return { kicker: 'DISCONNECTING', body: 'Closing the tunnel and restoring your normal connection.', secured: false, chip: '' };
  }
  if (!f.connected && !f.connecting) return null;
  const reconnecting = reconnectingShown(f.statusMsg);
  if (f.connected && !reconnecting) {
    const chip = transport === 'udp' ? 'Direct UDP' : transport === 'stealth' ? 'Stealth' : '';
    return { kicker: 'CONNECTION SECURED', body: '', secured: true, chip };
  }
  if (reconnecting) {
    return { kicker: 'Reconnecting…', body: REPAIR_BODY[repair], secured: false, chip: '' };
  }
  if (transport === 'stealth') {
    return {
      kicker: 'CONNECTING OVER STEALTH',
      body: 'Connecting over Stealth. WireGuard stays inside the VPN.',
      secured: false,
      chip: '',
    };
  }
  return {
    kicker: 'ESTABLISHING SECURE CONNECTION',
    body: 'Creating secure keys and validating encrypted internet access.',
    secured: false,
    chip: '',
  };
}

/** statusLine is the status message's look, or null when it does not show. */
export function statusLine(f: HomeFlags, sticky: boolean): { tone: 'ok' | 'info' | 'warn'; sticky: boolean } | null {
  if (f.statusMsg === '' || reconnectingShown(f.statusMsg) || disconnectingShown(f.statusMsg)) return null;
  if (f.connecting && /^(connecting|creating secure)/i.test(f.statusMsg)) return null;
  const tone = f.connected ? 'ok' : f.connecting ? 'info' : 'warn';
  return { tone, sticky };
}

/** Home's Shield line: its bold title and what follows the gateway. */
export interface ShieldLine {
  title: string;
  tail: string;
}

const DOH_BLOCKED = 'Well-known public DoH resolvers are blocked.';

/** shieldLine says what the gateway filters: the filters that are on, or that none is. */
export function shieldLine(anyFilterOn: boolean): ShieldLine {
  if (anyFilterOn) {
    return { title: 'Tesmora Shield on', tail: `DNS blocks for the filters that are on. Ads or trackers inside a page can still run. ${DOH_BLOCKED}` };
  }
  return { title: 'Tesmora Shield filters off', tail: `Every Shield filter is off, so no site is blocked. ${DOH_BLOCKED}` };
}

/** formatBytes: B, then KB and MB with one decimal, GB with two. */
export function formatBytes(value: number): string {
  if (!Number.isFinite(value) || value < 0) return '0 B';
  if (value < 1024) return `${Math.floor(value)} B`;
  const kb = value / 1024;
  if (kb < 1024) return `${kb.toFixed(1)} KB`;
  const mb = kb / 1024;
  if (mb < 1024) return `${mb.toFixed(1)} MB`;
  return `${(mb / 1024).toFixed(2)} GB`;
}

/** handshakeAge: both times in whole Unix seconds, as the native side reports them. */
export function handshakeAge(handshakeSec: number, nowSec: number): string {
  if (!(handshakeSec > 0)) return '—';
  const age = Math.max(0, Math.floor(nowSec - handshakeSec));
  if (age < 60) return `${age}s ago`;
  if (age < 3600) return `${Math.floor(age / 60)}m ago`;
  return `${Math.floor(age / 3600)}h ago`;
}

/** The three live values as Home shows them. */
export interface LiveTexts {
  down: string;
  up: string;
  age: string;
}

type LiveStats = Pick<WgTransferStats, 'rx_bytes' | 'tx_bytes' | 'last_handshake_sec'>;

/** Each live value's text of one answer at NOWSEC (Unix seconds). */
export const LIVE_TEXT: Record<keyof LiveTexts, (stats: LiveStats, nowSec: number) => string> = {
  down: (stats) => formatBytes(stats.rx_bytes),
  up: (stats) => formatBytes(stats.tx_bytes),
  age: (stats, nowSec) => handshakeAge(stats.last_handshake_sec, nowSec),
};

/** The map's one server location and its point on the 1,200 × 600 plane. */
export const SERVER_LOCATION = { latitude: -25.2867, longitude: -57.3333, label: 'Asunción, Paraguay' };

export function mapPoint(latitude: number, longitude: number): { x: number; y: number } {
  return { x: ((longitude + 180) / 360) * 1200, y: ((90 - latitude) / 180) * 600 };
}
