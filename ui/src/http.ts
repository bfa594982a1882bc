// The interface's HTTP client: every request to the service goes through
// the native HTTP client plugin, never through the web view's own
// networking. The native side checks each URL (and each redirect hop)
// against the HTTP scope, verifies TLS, limits every request to 30 seconds
// and reads each body (at most 4 MiB) in as soon as the head arrives, so a
// body nobody reads never holds a connection. Each response asks for its
// body at once, which ends the native request whether or not the body is
// ever used.

import { invoke } from './bridge';

export type HeaderPairs = Array<[string, string]>;

export interface HttpRequestInit {
  /** GET when absent. */
  method?: string;
  headers?: Headers | HeaderPairs | Record<string, string>;
  /** The body as text; none when absent or null. */
  body?: string | null;
  /** Aborting fails the call (or the body read) with an "AbortError". */
  signal?: AbortSignal | null;
  /**
   * 0: a redirect is answered as it is, never followed. Absent or null: the
   * client follows up to 10 redirects, checking each hop against the scope
   * and dropping `Authorization` when a hop changes origin.
   */
  maxRedirections?: number | null;
}

export interface HttpResponse {
  readonly status: number;
  readonly statusText: string;
  /** Status 200 to 299. */
  readonly ok: boolean;
  /** The URL that answered (after any redirects followed). */
  readonly url: string;
  readonly headers: Headers;
  readonly bodyUsed: boolean;
  /** The whole body as text; once per response. */
  text(): Promise<string>;
  /** The body parsed as JSON; once per response. */
  json(): Promise<unknown>;
  /** Drops the body without reading it. */
  cancel(): Promise<void>;
}

interface NativeHead {
  status: number;
  statusText: string;
  url: string;
  headers: HeaderPairs;
  rid: number;
}

/** The failure of an aborted request; its name is "AbortError". */
export function abortError(): DOMException {
  return new DOMException('The request was aborted.', 'AbortError');
}

// Only the standard methods are normalised, as the web's fetch does.
const STANDARD_METHODS = ['DELETE', 'GET', 'HEAD', 'OPTIONS', 'PATCH', 'POST', 'PUT'];

function normalizeMethod(method: string | undefined): string {
  if (method === undefined) return 'GET';
  const upper = method.toUpperCase();
  return STANDARD_METHODS.includes(upper) ? upper : method;
}

function headerPairs(headers: HttpRequestInit['headers']): HeaderPairs {
  if (headers === undefined) return [];
  if (headers instanceof Headers) return [...headers.entries()];
  if (Array.isArray(headers)) return headers.map(([name, value]) => [String(name), String(value)]);
  return Object.entries(headers).map(([name, value]) => [name, String(value)]);
}

// A header value the native side passed on that Headers cannot hold is
// left out rather than failing the whole response.
function toHeaders(pairs: HeaderPairs): Headers {
  const out = new Headers();
  for (const [name, value] of pairs) {
    try {
      out.append(name, value);
    } catch {
      // not a valid header for the web platform
    }
  }
  return out;
}

function cancelNative(rid: number): void {
  invoke('plugin:http|fetch_cancel', { rid }).catch(() => undefined);
}

// Waits for a native call, or fails at once with an AbortError when the
// signal fires first; the native request is then cancelled.
function untilAborted<T>(call: Promise<T>, signal: AbortSignal | null, rid: number): Promise<T> {
  if (!signal) return call;
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => {
      cancelNative(rid);
      reject(abortError());
    };
    if (signal.aborted) {
      onAbort();
      return;
    }
    signal.addEventListener('abort', onAbort, { once: true });
    call.then(
      (value) => {
        signal.removeEventListener('abort', onAbort);
        resolve(value);
      },
      (reason: unknown) => {
        signal.removeEventListener('abort', onAbort);
        reject(signal.aborted ? abortError() : reason);
      },
    );
  });
}

class NativeResponse implements HttpResponse {
  readonly status: number;
  readonly statusText: string;
  readonly ok: boolean;
  readonly url: string;
  readonly headers: Headers;
  #used = false;
  readonly #rid: number;
  readonly #signal: AbortSignal | null;
  readonly #body: Promise<unknown>;

  constructor(head: NativeHead, signal: AbortSignal | null) {
    this.status = head.status;
    this.statusText = head.statusText;
    this.ok = head.status >= 200 && head.status <= 299;
    this.url = head.url;
    this.headers = toHeaders(head.headers);
    this.#rid = head.rid;
    this.#signal = signal;
    this.#body = invoke<unknown>('plugin:http|fetch_read_body', { rid: head.rid });
    // Read or not, the failure is the reader's to see; never an unhandled one.
    this.#body.catch(() => undefined);
  }

  get bodyUsed(): boolean {
    return this.#used;
  }

  async text(): Promise<string> {
    if (this.#used) throw new TypeError('Body has already been used');
    this.#used = true;
    if (this.#signal?.aborted) {
      cancelNative(this.#rid);
      throw abortError();
    }
    const body = await untilAborted(this.#body, this.#signal, this.#rid);
    if (typeof body !== 'string') throw new TypeError('response body is not text');
    return body;
  }

  async json(): Promise<unknown> {
    return JSON.parse(await this.text()) as unknown;
  }

  async cancel(): Promise<void> {
    if (this.#used) return;
    this.#used = true;
    await invoke('plugin:http|fetch_cancel_body', { rid: this.#rid }).catch(() => undefined);
  }
}

function isHead(value: unknown): value is NativeHead {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  return (
    typeof v.status === 'number' &&
    typeof v.statusText === 'string' &&
    typeof v.url === 'string' &&
    Array.isArray(v.headers) &&
    typeof v.rid === 'number'
  );
}

/** Sends one request through the native HTTP client. */
export async function fetch(input: string | URL, init: HttpRequestInit = {}): Promise<HttpResponse> {
  const signal = init.signal ?? null;
  const maxRedirections = init.maxRedirections ?? null;
  if (maxRedirections !== null && (!Number.isInteger(maxRedirections) || maxRedirections < 0)) {
    throw new TypeError('maxRedirections must be a whole number of 0 or more');
  }
  if (signal?.aborted) throw abortError();

  const rid = await invoke<number>('plugin:http|fetch', {
    url: String(input),
    method: normalizeMethod(init.method),
    headers: headerPairs(init.headers),
    body: init.body ?? null,
    maxRedirections,
  });
  const head = await untilAborted(invoke<unknown>('plugin:http|fetch_send', { rid }), signal, rid);
  if (!isHead(head)) throw new TypeError('malformed response from the HTTP client');
  return new NativeResponse(head, signal);
}
