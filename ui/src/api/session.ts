// The account session: the token pair in memory and in the secret store,
// the signed-in user in web storage, and renewal.
//
// Refresh tokens rotate at the service, so two refreshes sent side by side
// would spend the same token twice and end the session: renewals are merged
// into one request. Every wait is followed by a check of the session
// generation, so a sign-out that happens meanwhile is never undone by a
// late answer.

import { apiPost, type Reply } from './transport';
import { ApiError, RenewalFailedError } from './errors';
import { credentialDelete, credentialGet, credentialSet } from './credentials';

export type StoredUser = { email: string; account_id: string } | { account_id: string; is_anonymous: true };

export const USER_KEY = 'tesmora_user';
export const LEGACY_ACCESS_KEY = 'tesmora_access_token';
export const LEGACY_REFRESH_KEY = 'tesmora_refresh_token';
export const SESSION_EXPIRED_EVENT = 'tesmora-session-expired';
/** Seconds before `exp` at which a token counts as expiring. */
export const EXPIRY_MARGIN_S = 30;

/**
 * How a renewal ended: 'rejected' when the service refused the refresh
 * token (or the session ended meanwhile), 'offline' when no answer of the
 * service's came, 'unusable' when the service's answer held no pair this
 * app can use.
 */
export type RefreshOutcome = 'ok' | 'rejected' | 'offline' | 'unusable';

let accessToken: string | null = null;
let refreshToken: string | null = null;
let generation = 0;
let inflight: { generation: number; promise: Promise<RefreshOutcome> } | null = null;
/** Why the last renewal was 'offline', for the request that waited on it. */
let offlineFailure: unknown = null;

/** currentAccessToken answers the in-memory access token without testing its expiry. */
export function currentAccessToken(): string | null {
  return accessToken;
}

/** readStoredUser answers the signed-in user record, or null when there is none or it does not parse. */
export function readStoredUser(): StoredUser | null {
  const raw = localStorage.getItem(USER_KEY);
  if (raw === null) return null;
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    return null;
  }
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return null;
  // Read field by field, so a damaged record never puts a non-text on screen.
  const r = v as Record<string, unknown>;
  const accountId = typeof r['account_id'] === 'string' ? r['account_id'] : '';
  if (typeof r['email'] === 'string' && r['email'] !== '') return { email: r['email'], account_id: accountId };
  return { account_id: accountId, is_anonymous: true };
}

function tokensOf(reply: Reply): { access: string; refresh: string } {
  const access = reply['access_token'];
  const refresh = reply['refresh_token'];
  if (typeof access !== 'string' || access === '' || typeof refresh !== 'string' || refresh === '') {
    throw new Error('Authentication tokens were not returned.');
  }
  return { access, refresh };
}

// Writes the pair to the secret store and, only when that worked, the user
// record: a failed write never leaves a user without tokens. Nothing is
// kept when the session generation moved on while waiting.
async function keep(user: StoredUser, reply: Reply, expected: number): Promise<boolean> {
  const { access, refresh } = tokensOf(reply);
  await Promise.all([credentialSet('access_token', access), credentialSet('refresh_token', refresh)]);
  if (generation !== expected) {
    // A sign-out came in between: take back what this late write stored.
    await Promise.allSettled([credentialDelete('access_token'), credentialDelete('refresh_token')]);
    return false;
  }
  localStorage.setItem(USER_KEY, JSON.stringify(user));
  accessToken = access;
  refreshToken = refresh;
  return true;
}

/** storeSession keeps a new session from a sign-in reply and answers the user record. */
export async function storeSession(user: StoredUser, reply: Reply): Promise<StoredUser> {
  generation += 1;
  inflight = null;
  if (!(await keep(user, reply, generation))) throw new Error('The sign-in was interrupted by a sign-out.');
  return user;
}

function base64UrlJson(part: string): unknown {
  const b64 = part.replace(/-/g, '+').replace(/_/g, '/');
  const padded = b64 + '='.repeat((4 - (b64.length % 4)) % 4);
  const bytes = Uint8Array.from(atob(padded), (c) => c.charCodeAt(0));
  return JSON.parse(new TextDecoder().decode(bytes));
}

/** tokenExp answers a JWT's `exp` in Unix seconds, or null when it is missing, 0 or unreadable. */
export function tokenExp(token: string): number | null {
  const parts = token.split('.');
  if (parts.length < 2) return null;
  let exp: unknown;
  try {
    exp = (base64UrlJson(parts[1] ?? '') as { exp?: unknown } | null)?.exp;
  } catch {
    return null;
  }
  return typeof exp === 'number' && Number.isFinite(exp) && exp !== 0 ? exp : null;
}

/** tokenExpiring reports whether a JWT's `exp` is missing, unreadable, or within the margin of now. */
export function tokenExpiring(token: string, marginS: number = EXPIRY_MARGIN_S, nowMs: number = Date.now()): boolean {
  const exp = tokenExp(token);
  return exp === null || exp <= Math.floor(nowMs / 1000) + marginS;
}

async function runRefresh(expected: number): Promise<RefreshOutcome> {
  const token = refreshToken;
  if (!token) return 'rejected';
  let reply: Reply;
  try {
    reply = await apiPost('/api/v1/auth/refresh', { refresh_token: token });
  } catch (err) {
    // Only the service's own refusal ends the session: a portal's 403 page does not.
    if (err instanceof ApiError && err.fromService && (err.httpCode === 401 || err.httpCode === 403)) return 'rejected';
    // A success that is not JSON: renewed it was not, whoever answered.
    if (err instanceof ApiError && !err.fromService && err.httpCode >= 200 && err.httpCode <= 299) return 'unusable';
    offlineFailure = err;
    return 'offline';
  }
  if (generation !== expected) return 'rejected';
  const user = readStoredUser();
  if (!user) return 'rejected';
  let pair: { access: string; refresh: string };
  try {
    pair = tokensOf(reply);
  } catch {
    return 'unusable';
  }
  // A token whose expiry cannot be read would be renewed before every
  // request: one renewal is tried for it, and when the renewed token is
  // no better the session cannot go on.
  if (tokenExp(pair.access) === null) return 'rejected';
  try {
    return (await keep(user, reply, expected)) ? 'ok' : 'rejected';
  } catch (err) {
    offlineFailure = err;
    return 'offline';
  }
}

/** renewalFailure is the failure a request shows when its renewal ended 'offline' or 'unusable'. */
export function renewalFailure(outcome: RefreshOutcome): unknown {
  if (outcome === 'unusable') return new RenewalFailedError();
  return offlineFailure ?? new TypeError('network is unreachable');
}

/** refreshSession renews the token pair; concurrent callers share one request. */
export function refreshSession(): Promise<RefreshOutcome> {
  if (inflight && inflight.generation === generation) return inflight.promise;
  const mine = { generation, promise: runRefresh(generation) };
  inflight = mine;
  const done = () => {
    if (inflight === mine) inflight = null;
  };
  mine.promise.then(done, done);
  return mine.promise;
}

/** getAccessToken answers a usable access token, renewing it when it is about to expire. */
export async function getAccessToken(): Promise<string | null> {
  const current = accessToken;
  if (current && !tokenExpiring(current)) return current;
  const outcome = await refreshSession();
  if (outcome === 'ok') return accessToken;
  if (outcome === 'offline') return current;
  if (outcome === 'unusable') throw new RenewalFailedError();
  return null;
}

/** loadTokens moves tokens left in web storage into the secret store, or reads them from there. */
export async function loadTokens(): Promise<void> {
  const legacyAccess = localStorage.getItem(LEGACY_ACCESS_KEY);
  const legacyRefresh = localStorage.getItem(LEGACY_REFRESH_KEY);
  const expected = generation;
  let pair: [string | null, string | null];
  if (legacyAccess && legacyRefresh) {
    await Promise.all([credentialSet('access_token', legacyAccess), credentialSet('refresh_token', legacyRefresh)]);
    pair = [legacyAccess, legacyRefresh];
  } else {
    pair = await Promise.all([credentialGet('access_token'), credentialGet('refresh_token')]);
  }
  localStorage.removeItem(LEGACY_ACCESS_KEY);
  localStorage.removeItem(LEGACY_REFRESH_KEY);
  if (generation !== expected) return;
  [accessToken, refreshToken] = pair;
}

/** clearSession is the local sign-out: no user, no tokens anywhere. Delete failures reach the caller. */
export async function clearSession(): Promise<void> {
  generation += 1;
  inflight = null;
  localStorage.removeItem(USER_KEY);
  localStorage.removeItem(LEGACY_ACCESS_KEY);
  localStorage.removeItem(LEGACY_REFRESH_KEY);
  accessToken = null;
  refreshToken = null;
  await Promise.all([credentialDelete('access_token'), credentialDelete('refresh_token')]);
}

/** expireSession ends a session that cannot be renewed and tells the interface, whatever the deletes did. */
export async function expireSession(): Promise<void> {
  try {
    await clearSession();
  } catch {
    // The session is over in memory and web storage; the entries left in
    // the secret store are deleted again at the next sign-out or sign-in.
  }
  window.dispatchEvent(new Event(SESSION_EXPIRED_EVENT));
}

/** checkSession answers false (after ending the session) when a stored user has no usable token. */
export async function checkSession(): Promise<boolean> {
  if (!readStoredUser()) return true;
  try {
    if (await getAccessToken()) return true;
  } catch (err) {
    // A renewal answered with nothing usable keeps the session: the next request says so.
    if (err instanceof RenewalFailedError) return true;
    throw err;
  }
  await expireSession();
  return false;
}

/** Tests only: forgets the in-memory session. */
export function resetSessionForTests(access: string | null = null, refresh: string | null = null): void {
  generation += 1;
  inflight = null;
  accessToken = access;
  refreshToken = refresh;
}
