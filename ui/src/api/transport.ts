// The service's API endpoint and the one place requests leave the
// interface. Every request goes through the native HTTP client and carries
// a deadline, so no screen waits forever on a request that never ends.

import { fetch as nativeFetch, abortError, type HttpRequestInit, type HttpResponse } from '../http';
import { authErrorText } from './authErrorText';
import { ApiError, serverErrorText } from './errors';

function httpsOrigin(host: string): string {
  const port = __DEPLOYMENT__.test_port;
  return port === 0 ? `https://${host}` : `https://${host}:${port}`;
}

/** The service's API origin; every path is appended to it. */
export const API_BASE = httpsOrigin(__DEPLOYMENT__.api_host);
/** The service's web site origin (captcha page, links). */
export const SITE_ORIGIN = httpsOrigin(__DEPLOYMENT__.site_host);

/** The longest any request may take, headers and body together. */
export const REQUEST_DEADLINE_MS = 30_000;

export type Send = (url: string, init: HttpRequestInit) => Promise<HttpResponse>;

let sender: Send = nativeFetch;

/** Replaces the HTTP layer (tests); null goes back to the native client. */
export function setSender(s: Send | null): void {
  sender = s ?? nativeFetch;
}

// One signal that fires when the caller's does or when the deadline passes.
function withDeadline(signal: AbortSignal | null | undefined, ms: number): AbortSignal {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(abortError()), ms);
  const stop = () => clearTimeout(timer);
  controller.signal.addEventListener('abort', stop, { once: true });
  if (signal) {
    if (signal.aborted) controller.abort(signal.reason);
    else signal.addEventListener('abort', () => controller.abort(signal.reason), { once: true });
  }
  return controller.signal;
}

/** send is every request's road: the native client, with the deadline. */
export function send(url: string, init: HttpRequestInit = {}): Promise<HttpResponse> {
  return sender(url, { ...init, signal: withDeadline(init.signal, REQUEST_DEADLINE_MS) });
}

export const CLIENT_HEADERS: Record<string, string> = {
  'Content-Type': 'application/json',
  'X-Tesmora-Client': 'desktop',
};

export type Reply = Record<string, unknown>;

/** readReply reads a whole reply as JSON; a reply that is not JSON holds only `error`. */
export async function readReply(res: HttpResponse): Promise<{ reply: Reply; raw: string }> {
  const raw = await res.text();
  try {
    const parsed: unknown = JSON.parse(raw);
    if (typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)) {
      return { reply: parsed as Reply, raw };
    }
    return { reply: {}, raw };
  } catch {
    return { reply: { error: serverErrorText(null, res.status, raw) }, raw };
  }
}

/** apiPost sends an unauthenticated account call and answers its reply object. */
export async function apiPost(path: string, body: Record<string, unknown> = {}): Promise<Reply> {
  const res = await send(API_BASE + path, {
    method: 'POST',
    headers: CLIENT_HEADERS,
    body: JSON.stringify(body),
    maxRedirections: 0,
  });
  const { reply, raw } = await readReply(res);
  if (!res.ok) {
    throw new ApiError(authErrorText(serverErrorText(reply, res.status, raw)), res.status);
  }
  return reply;
}
