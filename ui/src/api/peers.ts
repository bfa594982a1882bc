// The service's WireGuard peers of this account, and the device details
// sent with every registration.

import { command } from '../commands';
import { authorizedFetch, fetchWithDeadline } from './authorized';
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

/** registerPeer registers a new peer; during a recovery it keeps to the remaining budget. */
export async function registerPeer(request: RegistrationRequest, budgetMs?: number): Promise<RegistrationReply> {
  const settings = { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(request) };
  const url = API_BASE + PEERS_PATH;
  const res = budgetMs === undefined ? await authorizedFetch(url, settings) : await fetchWithDeadline(url, settings, budgetMs);
  const reply: unknown = JSON.parse(await res.text());
  const record = (typeof reply === 'object' && reply !== null ? reply : {}) as RegistrationReply;
  if (!res.ok) throw new Error(textField(record.error) || 'Failed to create WireGuard peer');
  if (record.peer_id !== undefined && !validPeerId(record.peer_id)) {
    throw new Error('The service sent a peer id this app cannot use.');
  }
  return record;
}

/** listPeers answers the account's peers, or null when the service did not answer 2xx. */
export async function listPeers(): Promise<PeerList | null> {
  const res = await authorizedFetch(API_BASE + PEERS_PATH);
  if (!res.ok) {
    await res.cancel().catch(() => undefined);
    return null;
  }
  const v: unknown = await res.json();
  return typeof v === 'object' && v !== null ? (v as PeerList) : null;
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
