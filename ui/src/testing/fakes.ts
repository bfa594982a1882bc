// Test doubles: a scripted HTTP layer and a native bridge with an
// in-memory secret store.

import { setBridge } from '../bridge';
import type { HttpRequestInit, HttpResponse } from '../http';
import { setSender } from '../api/transport';
import type { WgTransferStats } from '../commands';

export interface SentRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: string | null;
  maxRedirections: number | null | undefined;
  signal: AbortSignal | null | undefined;
}

export type Answer = { status: number; body?: unknown } | Error | ((req: SentRequest) => Promise<HttpResponse> | HttpResponse);

export function response(status: number, body: unknown = ''): HttpResponse & { cancelled: boolean } {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  let used = false;
  return {
    status,
    statusText: '',
    ok: status >= 200 && status <= 299,
    url: '',
    headers: new Headers(),
    get bodyUsed() {
      return used;
    },
    cancelled: false,
    async text() {
      used = true;
      return text;
    },
    async json() {
      used = true;
      return JSON.parse(text) as unknown;
    },
    async cancel() {
      used = true;
      this.cancelled = true;
    },
  };
}

function headerRecord(h: HttpRequestInit['headers']): Record<string, string> {
  if (!h) return {};
  if (h instanceof Headers) return Object.fromEntries(h.entries());
  if (Array.isArray(h)) return Object.fromEntries(h);
  return { ...h };
}

/**
 * A scripted HTTP layer: each request takes the first queued answer for its
 * "METHOD path" (or the route's standing answer). Unscripted requests fail.
 */
export function scriptHttp() {
  const queues = new Map<string, Answer[]>();
  const sent: SentRequest[] = [];
  const key = (method: string, url: string) => `${method} ${new URL(url).pathname}`;
  setSender(async (url, init) => {
    const req: SentRequest = {
      url,
      method: init.method ?? 'GET',
      headers: headerRecord(init.headers),
      body: init.body ?? null,
      maxRedirections: init.maxRedirections,
      signal: init.signal,
    };
    sent.push(req);
    const q = queues.get(key(req.method, url));
    const answer = q && q.length > 1 ? q.shift() : q?.[0];
    if (answer === undefined) throw new Error(`unscripted request ${req.method} ${url}`);
    if (answer instanceof Error) throw answer;
    if (typeof answer === 'function') return answer(req);
    return response(answer.status, answer.body ?? '');
  });
  return {
    sent,
    /** Queues answers; the last one stays for every later request. */
    on(method: string, path: string, ...answers: Answer[]) {
      queues.set(`${method} ${path}`, answers);
    },
    to(path: string) {
      return sent.filter((r) => new URL(r.url).pathname === path);
    },
  };
}

export function fakeSecretStore(initial: Record<string, string> = {}) {
  const entries = new Map(Object.entries(initial));
  const fail = { get: false, set: false, delete: false };
  const calls: string[] = [];
  setBridge({
    async invoke(cmd, args = {}) {
      calls.push(cmd);
      const name = String(args['name']);
      switch (cmd) {
        case 'secure_credential_get':
          if (fail.get) throw 'secret store unavailable';
          return entries.get(name) ?? null;
        case 'secure_credential_set':
          if (fail.set) throw 'secret store unavailable';
          entries.set(name, String(args['value']));
          return null;
        case 'secure_credential_delete':
          if (fail.delete) throw 'secret store unavailable';
          entries.delete(name);
          return null;
        default:
          throw `Command ${cmd} not found`;
      }
    },
  });
  return { entries, fail, calls };
}

/** A JWT whose payload holds the given claims (unsigned; only the payload is read). */
export function jwt(claims: Record<string, unknown>): string {
  const b64 = (s: string) => btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  return `${b64('{"alg":"none"}')}.${b64(JSON.stringify(claims))}.sig`;
}

export const nowS = () => Math.floor(Date.now() / 1000);

/** healthyStats is a statistics answer of an up tunnel with a handshake 5 s ago. */
export function healthyStats(over: Partial<WgTransferStats> = {}): WgTransferStats {
  return {
    rx_bytes: 1536,
    tx_bytes: 10,
    last_handshake_sec: nowS() - 5,
    interface_up: true,
    underlay_notice: '',
    underlay_reconnecting: false,
    underlay_gave_up: false,
    underlay_path_ok: true,
    stalled: false,
    ...over,
  };
}

/** A native command's scripted answer: a value, an Error it throws, or a function of its arguments. */
export type NativeAnswer = unknown | Error | ((args: Record<string, unknown>) => unknown);

/**
 * A scripted native side. The secret store answers nothing and is not
 * recorded; an unscripted command fails as the bridge's would. Every other
 * call goes to `calls`, and to the shared `log` under the name `entry`
 * gives it (null: left out), so that a test can log its HTTP fakes there
 * too and read one timeline.
 */
export function scriptNative(answers: Record<string, NativeAnswer>, entry: (cmd: string, args: Record<string, unknown>) => string | null = (cmd) => cmd) {
  const log: string[] = [];
  const calls: Array<[string, Record<string, unknown>]> = [];
  setBridge({
    async invoke(cmd, args = {}) {
      if (cmd.startsWith('secure_credential')) return null;
      calls.push([cmd, args]);
      const line = entry(cmd, args);
      if (line !== null) log.push(line);
      const answer = answers[cmd];
      if (answer === undefined) throw `Command ${cmd} not found`;
      if (answer instanceof Error) throw answer;
      return typeof answer === 'function' ? (answer as (a: Record<string, unknown>) => unknown)(args) : answer;
    },
  });
  /** The arguments of every call of one command, in order. */
  const sent = (cmd: string) => calls.filter(([c]) => c === cmd).map(([, a]) => a);
  return { log, calls, sent };
}
