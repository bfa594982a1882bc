// Requests that carry the user's access token, renewing it once on 401.

import type { HttpRequestInit, HttpResponse } from '../http';
import { SessionExpiredError } from './errors';
import { SESSION_EXPIRED_EVENT, expireSession, getAccessToken, refreshSession, renewalFailure } from './session';
import { send } from './transport';

export type RequestSettings = Pick<HttpRequestInit, 'method' | 'headers' | 'body' | 'signal'>;

function headerRecord(headers: HttpRequestInit['headers']): Record<string, string> {
  const out: Record<string, string> = {};
  if (headers === undefined) return out;
  const pairs = headers instanceof Headers ? [...headers.entries()] : Array.isArray(headers) ? headers : Object.entries(headers);
  for (const [name, value] of pairs) {
    if (name.toLowerCase() !== 'authorization') out[name] = value;
  }
  return out;
}

function sendWith(url: string, settings: RequestSettings, token: string): Promise<HttpResponse> {
  return send(url, {
    ...settings,
    headers: { ...headerRecord(settings.headers), Authorization: `Bearer ${token}` },
    maxRedirections: 0,
  });
}

async function expired(): Promise<never> {
  await expireSession();
  throw new SessionExpiredError();
}

/** authorizedFetch sends a request with the access token; a 401 renews the session and retries once. */
export async function authorizedFetch(url: string, settings: RequestSettings = {}): Promise<HttpResponse> {
  const token = await getAccessToken();
  if (!token) return expired();
  const first = await sendWith(url, settings, token);
  if (first.status !== 401) return first;

  await first.cancel().catch(() => undefined);
  const outcome = await refreshSession();
  if (outcome === 'offline' || outcome === 'unusable') throw renewalFailure(outcome);
  if (outcome === 'rejected') return expired();
  const renewed = await getAccessToken();
  if (!renewed) return expired();
  const second = await sendWith(url, settings, renewed);
  if (second.status === 401) {
    await second.cancel().catch(() => undefined);
    return expired();
  }
  return second;
}

export const DEADLINE_DEFAULT_MS = 10_000;

/** clampDeadline keeps a deadline within 1 ms and 10 seconds. */
export function clampDeadline(ms: number): number {
  if (!Number.isFinite(ms)) return DEADLINE_DEFAULT_MS;
  return Math.min(DEADLINE_DEFAULT_MS, Math.max(1, Math.floor(ms)));
}

function timeoutError(): DOMException {
  return new DOMException('timeout', 'AbortError');
}

/** fetchWithDeadline is authorizedFetch that gives up after at most 10 seconds. */
export async function fetchWithDeadline(
  url: string,
  settings: RequestSettings = {},
  deadlineMs: number = DEADLINE_DEFAULT_MS,
): Promise<HttpResponse> {
  const ms = clampDeadline(deadlineMs);
  const controller = new AbortController();
  const outer = settings.signal;
  if (outer) {
    if (outer.aborted) controller.abort(outer.reason);
    else outer.addEventListener('abort', () => controller.abort(outer.reason), { once: true });
  }
  const abortTimer = setTimeout(() => controller.abort(timeoutError()), ms);
  let raceTimer: ReturnType<typeof setTimeout> | undefined;
  const underlying = authorizedFetch(url, { ...settings, signal: controller.signal });
  const timeout = new Promise<never>((_, reject) => {
    raceTimer = setTimeout(() => reject(timeoutError()), ms);
  });
  try {
    return await Promise.race([underlying, timeout]);
  } catch (err) {
    // The renewal behind a request that lost the race may still end the
    // session later; the interface must hear of it.
    underlying.catch((late: unknown) => {
      if (late instanceof SessionExpiredError) window.dispatchEvent(new Event(SESSION_EXPIRED_EVENT));
    });
    throw err;
  } finally {
    clearTimeout(abortTimer);
    clearTimeout(raceTimer);
  }
}
