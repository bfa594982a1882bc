// The service's API endpoint and the one place requests leave the
// interface. Every request goes through the native HTTP client and carries
// a deadline, so no screen waits forever on a request that never ends.

import { fetch as nativeFetch, abortError, type HttpRequestInit, type HttpResponse } from '../http';
import { authErrorText } from './authErrorText';
import { ApiError, NETWORK_SIGN_IN_STATUS, TEXT_CAPTIVE, TEXT_TOO_MANY, parseJson, serviceWords, unwordedText } from './errors';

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

// One signal that fires when the caller's does or when the deadline passes;
// `done` disarms the deadline once nothing is left to wait for.
function withDeadline(signal: AbortSignal | null | undefined, ms: number): { signal: AbortSignal; done: () => void } {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(abortError()), ms);
  const done = () => clearTimeout(timer);
  controller.signal.addEventListener('abort', done, { once: true });
  if (signal) {
    if (signal.aborted) controller.abort(signal.reason);
    else signal.addEventListener('abort', () => controller.abort(signal.reason), { once: true });
  }
  return { signal: controller.signal, done };
}

// The deadline covers the body too, so it is disarmed only when the body
// was read or dropped: a finished request leaves no timer behind.
function disarmedWithBody(res: HttpResponse, done: () => void): HttpResponse {
  const after = <T>(p: Promise<T>) => p.finally(done);
  return {
    get status() {
      return res.status;
    },
    get statusText() {
      return res.statusText;
    },
    get ok() {
      return res.ok;
    },
    get url() {
      return res.url;
    },
    get headers() {
      return res.headers;
    },
    get bodyUsed() {
      return res.bodyUsed;
    },
    text: () => after(res.text()),
    json: () => after(res.json()),
    cancel: () => after(res.cancel()),
  };
}

/** send is every request's road: the native client, with the deadline. */
export async function send(url: string, init: HttpRequestInit = {}): Promise<HttpResponse> {
  const { signal, done } = withDeadline(init.signal, REQUEST_DEADLINE_MS);
  let res: HttpResponse;
  try {
    res = await sender(url, { ...init, signal });
  } catch (failure) {
    done();
    throw failure;
  }
  return disarmedWithBody(res, done);
}

export const CLIENT_HEADERS: Record<string, string> = {
  'Content-Type': 'application/json',
  'X-Tesmora-Client': 'desktop',
};

export type Reply = Record<string, unknown>;

/** readReply reads a whole reply as JSON; a reply that is not a JSON object reads as an empty one. */
export async function readReply(res: HttpResponse): Promise<{ reply: Reply; raw: string }> {
  const raw = await res.text();
  const parsed = parseJson(raw);
  if (typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)) return { reply: parsed as Reply, raw };
  return { reply: {}, raw };
}

/**
 * accountFailure is the error of a failed account call: the service's own
 * words in the account screens' wording, or, for an answer not in the
 * service's shape, its status in words (never the words of a page).
 */
export function accountFailure(reply: Reply, status: number): ApiError {
  const words = serviceWords(reply);
  // A network sign-in asked for by status is the network's, whatever the body says.
  if (words === null || status === NETWORK_SIGN_IN_STATUS) return new ApiError(unwordedText(status), status, false);
  const text = authErrorText(words);
  // Too many requests: the person waits, whatever else the words suggest.
  if (status === 429 && !/too many/i.test(text)) return new ApiError(TEXT_TOO_MANY, status);
  return new ApiError(text, status);
}

/**
 * answeredByService reports whether a success came from the service: JSON,
 * or nothing at all. A page that answers 2xx where JSON belongs is a
 * network answering in the service's place.
 */
export function answeredByService(raw: string): boolean {
  return raw.trim() === '' || parseJson(raw) !== undefined;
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
  if (!res.ok) throw accountFailure(reply, res.status);
  if (!answeredByService(raw)) throw new ApiError(TEXT_CAPTIVE, res.status, false);
  return reply;
}
