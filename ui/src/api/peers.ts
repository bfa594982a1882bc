// The service's WireGuard peers of this account, and the device details
// sent with every registration.

import { command } from '../commands';
import type { HttpResponse } from '../http';
import { authorizedFetch, fetchWithDeadline } from './authorized';
import {
  ApiError,
  NETWORK_SIGN_IN_STATUS,
  SessionExpiredError,
  TEXT_CAPTIVE,
  TEXT_TOO_MANY,
  friendlyError,
  parseJson,
  serviceWords,
  troubleText,
  unwordedText,
} from './errors';
import { API_BASE } from './transport';

export interface ShieldFlags {
  block_malicious: boolean;
  block_ads: boolean;
  block_adult: boolean;
  block_trackers: boolean;
}

export interface DeviceMetadata {
  device_platform: string;
  device_model: string;
  device_os_version: string;
  client_version: string;
}

export interface RegistrationRequest extends DeviceMetadata {
  public_key: string;
  device_id: string;
  shield: ShieldFlags;
}

export interface RegistrationReply {
  peer_id?: string;
  assigned_ip?: string;
  dns_server?: string;
  server_public_key?: string;
  preshared_key?: string;
  server_endpoint?: string;
  server_endpoint_lan?: string;
  server_endpoint_wan?: string;
  client_allowed_ips?: string[];
  allowed_ips?: string[];
  stealth_available?: boolean;
  stealth_endpoint?: string;
  stealth_path_prefix?: string;
  error?: string;
}

export interface PeerRecord {
  id?: string;
  dns_blocked_count?: number;
  shield_blocks?: Record<string, Record<string, number>>;
  shield_notices?: Array<{ id: string; domain: string; category: string; at: number }>;
}

export interface PeerList {
  peers?: PeerRecord[];
}

const PEERS_PATH = '/api/v1/wg/peers';
const PEER_ID = /^[A-Za-z0-9_-]{1,128}$/;
export const DELETE_DEADLINE_MS = 5_000;

/** validPeerId reports whether a peer id from the service is safe to put into a path. */
export function validPeerId(id: unknown): id is string {
  return typeof id === 'string' && PEER_ID.test(id);
}

/** peerUrl is the URL of one peer; an id that is not a plain token fails. */
export function peerUrl(id: unknown): string {
  if (!validPeerId(id)) throw new Error('The service sent a peer id this app cannot use.');
  return `${API_BASE}${PEERS_PATH}/${encodeURIComponent(id)}`;
}

/** routesOf answers the client routes of a registration reply, with the full-tunnel default. */
export function routesOf(reply: RegistrationReply): string[] {
  return reply.client_allowed_ips ?? reply.allowed_ips ?? ['0.0.0.0/0', '::/0'];
}

function textField(v: unknown): string | undefined {
  return typeof v === 'string' ? v : undefined;
}

// Advice names what this window offers: Help's Diagnostic information
// holds Email to support; the device list lives nowhere here, but a
// Disconnect on another device gives its place back.
const NEXT_STEP = 'Try again; if it keeps happening, open Help, then Diagnostic information, and click Email to support.';
export const TEXT_BAD_CONFIG = `The service sent a configuration this app cannot use. ${NEXT_STEP}`;
export const TEXT_DEVICE_LIMIT =
  'This account has reached its device limit. Disconnect TesmoraVPN on one of your other devices, then connect again. If none is connected, write to support with Contact us in Help.';

/**
 * registrationRefusal words a refused registration: the device limit as
 * such, a server error as the service's trouble, the service's other words
 * (a code read as words) with a next step; an answer that is not the
 * service's by its status.
 */
function registrationRefusal(reply: unknown, status: number): string {
  const words = serviceWords(reply);
  if (words === null || status === NETWORK_SIGN_IN_STATUS) return unwordedText(status);
  if (/peer.?limit|device.?limit|too many (devices|peers)/i.test(words)) return TEXT_DEVICE_LIMIT;
  if (status >= 500) return troubleText(status);
  if (status === 429) return TEXT_TOO_MANY;
  const said = words.replace(/_/g, ' ').replace(/[.\s]+$/, '');
  return `The TesmoraVPN service turned down the connection (${said}). ${NEXT_STEP}`;
}

/**
 * registerPeer registers a new peer; during a recovery it keeps to the
 * remaining budget. Every failure but a lost session is an ApiError in
 * words: a request that never got its answer included.
 */
export async function registerPeer(request: RegistrationRequest, budgetMs?: number): Promise<RegistrationReply> {
  const settings = { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(request) };
  const url = API_BASE + PEERS_PATH;
  let res: HttpResponse;
  let raw: string;
  try {
    res = budgetMs === undefined ? await authorizedFetch(url, settings) : await fetchWithDeadline(url, settings, budgetMs);
    raw = await res.text();
  } catch (failure) {
    if (failure instanceof SessionExpiredError) throw failure;
    throw new ApiError(friendlyError(failure), 0, false);
  }
  const reply = parseJson(raw);
  if (!res.ok) {
    const fromService = serviceWords(reply) !== null && res.status !== NETWORK_SIGN_IN_STATUS;
    throw new ApiError(registrationRefusal(reply, res.status), res.status, fromService);
  }
  if (reply === undefined && raw.trim() !== '') throw new ApiError(TEXT_CAPTIVE, res.status, false);
  if (typeof reply !== 'object' || reply === null || Array.isArray(reply)) throw new ApiError(TEXT_BAD_CONFIG, res.status);
  const record = reply as RegistrationReply;
  if (record.peer_id !== undefined && !validPeerId(record.peer_id)) throw new ApiError(TEXT_BAD_CONFIG, res.status);
  return record;
}

/** listPeers answers the account's peers (the records among them), or null when the service gave no such list. */
export async function listPeers(): Promise<PeerList | null> {
  const res = await authorizedFetch(API_BASE + PEERS_PATH);
  if (!res.ok) {
    await res.cancel().catch(() => undefined);
    return null;
  }
  const v = parseJson(await res.text());
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return null;
  const peers: unknown = (v as { peers?: unknown }).peers;
  if (!Array.isArray(peers)) return null;
  return { peers: peers.filter((p): p is PeerRecord => typeof p === 'object' && p !== null && !Array.isArray(p)) };
}

export const PEER_STATUS_DEADLINE_MS = 4_000;

/** getPeerStatus answers only the HTTP status of the service's view of one peer. */
export async function getPeerStatus(peerId: string): Promise<number> {
  const res = await fetchWithDeadline(peerUrl(peerId), {}, PEER_STATUS_DEADLINE_MS);
  // Only the status counts, but the small body is read out, not dropped: a
  // dropped body closes the connection, and the next pass five seconds
  // later would pay for a new lookup, TCP and TLS handshake.
  void res.text().catch(() => undefined);
  return res.status;
}

/** updatePeerShield changes the running peer's DNS filters. */
export async function updatePeerShield(peerId: string, flags: ShieldFlags): Promise<void> {
  const shield = {
    block_malicious: flags.block_malicious,
    block_ads: flags.block_ads,
    block_adult: flags.block_adult,
    block_trackers: flags.block_trackers,
  };
  const res = await authorizedFetch(peerUrl(peerId), {
    method: 'PATCH',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ shield }),
  });
  if (res.ok) {
    await res.cancel().catch(() => undefined);
    return;
  }
  let message = '';
  try {
    const v: unknown = JSON.parse(await res.text());
    if (typeof v === 'object' && v !== null) message = textField((v as { error?: unknown }).error) ?? '';
  } catch {
    // not JSON: the general text below
  }
  throw new Error(message || 'Could not update Tesmora Shield. Try again.');
}

/** deletePeer removes a peer at the service; it never fails and reports nothing. */
export async function deletePeer(peerId: string, recovering = false, budgetMs = 10_000): Promise<void> {
  if (!peerId || !validPeerId(peerId)) return;
  const url = peerUrl(peerId);
  if (recovering) {
    await fetchWithDeadline(url, { method: 'DELETE' }, budgetMs).then(
      (res) => res.cancel().catch(() => undefined),
      () => undefined,
    );
    return;
  }
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), DELETE_DEADLINE_MS);
  try {
    const res = await authorizedFetch(url, { method: 'DELETE', signal: controller.signal });
    await res.cancel().catch(() => undefined);
  } catch {
    // a peer that could not be deleted stays registered at the service
  } finally {
    clearTimeout(timer);
  }
}

const DEVICE_ID_KEY = 'tesmora_device_id';

function newDeviceId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const tail = Math.random().toString(36).slice(2, 10);
  return `dev-${Date.now().toString(36)}-${tail}`;
}

/** deviceId answers this installation's device identifier, made once and kept. */
export function deviceId(): string {
  try {
    const stored = localStorage.getItem(DEVICE_ID_KEY);
    if (stored !== null && stored.trim() !== '') return stored.trim();
    const id = newDeviceId();
    localStorage.setItem(DEVICE_ID_KEY, id);
    return id;
  } catch {
    return newDeviceId();
  }
}

/** userAgentPlatform names the desktop platform of a user agent. */
export function userAgentPlatform(userAgent: string): string {
  const ua = userAgent.toLowerCase();
  if (ua.includes('windows')) return 'Windows';
  if (ua.includes('mac os') || ua.includes('macintosh')) return 'macOS';
  if (ua.includes('linux')) return 'Linux';
  return 'Desktop';
}

function trimmed(v: unknown): string {
  return typeof v === 'string' ? v.trim() : '';
}

/** deviceMetadata answers the four device texts; it never fails. */
export async function deviceMetadata(): Promise<DeviceMetadata> {
  const fallback = userAgentPlatform(navigator.userAgent);
  try {
    // Read field by field: the answer is the native side's, not trusted to be whole.
    const m = ((await command('desktop_device_metadata')) ?? {}) as unknown as Record<string, unknown>;
    return {
      device_platform: trimmed(m['device_platform']) || fallback,
      device_model: trimmed(m['device_model']),
      device_os_version: trimmed(m['device_os_version']),
      client_version: trimmed(m['client_version']),
    };
  } catch {
    return { device_platform: fallback, device_model: '', device_os_version: '', client_version: '' };
  }
}
