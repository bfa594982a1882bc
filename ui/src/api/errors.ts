// Error kinds of the service API and the one-line texts shown for failures
// that have no screen-specific wording.
//
// Only an answer in the service's own error shape (a JSON object with an
// `error` or `message` text) speaks for the service. Anything else that
// comes back (a proxy's error page, a captive portal's sign-in page, an
// empty body) was said by something in between: it is named by its status,
// never shown, and never read for words that would decide a text.

/** A failed service call; the text is already mapped for display. */
export class ApiError extends Error {
  readonly serverMessage: string;
  readonly httpCode: number;
  /** The answer was in the service's own error shape: only then may it decide anything. */
  readonly fromService: boolean;

  constructor(message: string, httpCode: number, fromService = true) {
    super(message);
    this.name = 'ApiError';
    this.serverMessage = message;
    this.httpCode = httpCode;
    this.fromService = fromService;
  }
}

/** The session is gone and could not be renewed. */
export class SessionExpiredError extends Error {
  constructor() {
    super('Your session expired. Sign in again.');
    this.name = 'SessionExpiredError';
  }
}

/**
 * A renewal was answered, but with no token pair this app can use. The
 * session is kept (a later renewal may work, and the person keeps their
 * place); the person is told what happened and what to do.
 */
export class RenewalFailedError extends Error {
  constructor() {
    super('Your sign-in could not be renewed. Sign in again.');
    this.name = 'RenewalFailedError';
  }
}

/**
 * A failure already worded for the person by the part that knows what
 * happened (the security check cancelled, timed out or failed): shown as
 * it is, never as "Something went wrong".
 */
export class WordedError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'WordedError';
  }
}

export const TEXT_CAPTIVE =
  'This network may need you to sign in first (a hotel or café page). Open a browser, sign in, then try again.';

/** The status of an answer the service did not word, in words. */
export function troubleText(status: number): string {
  return `The TesmoraVPN service is having trouble (error ${status}). Try again in a minute.`;
}

/** The most characters of an answer's own text that ever reach the screen. */
export const ANSWER_TEXT_MAX = 200;

/** capText makes a text from an answer fit for one line: no control characters, spaces folded, at most the cap. */
export function capText(text: string, max: number = ANSWER_TEXT_MAX): string {
  const flat = text.replace(/[\u0000-\u001f\u007f-\u009f\u2028\u2029]+/g, ' ').replace(/\s+/g, ' ').trim();
  return flat.length <= max ? flat : `${flat.slice(0, max - 1).trimEnd()}…`;
}

/** serviceWords answers the service's own error text from a reply, or null when the reply is not in its error shape. */
export function serviceWords(reply: unknown): string | null {
  if (typeof reply !== 'object' || reply === null || Array.isArray(reply)) return null;
  const r = reply as Record<string, unknown>;
  for (const key of ['error', 'message']) {
    const v = r[key];
    if (typeof v === 'string' && v.trim() !== '') return capText(v);
  }
  return null;
}

/** parseJson answers the value of a JSON text, or undefined when it does not parse. */
export function parseJson(raw: string): unknown {
  try {
    return JSON.parse(raw) as unknown;
  } catch {
    return undefined;
  }
}

export const TEXT_TOO_MANY = 'Too many requests to the TesmoraVPN service. Wait a minute, then try again.';

/** HTTP 511: the network between wants its own sign-in page first (a captive portal), whoever words the answer. */
export const NETWORK_SIGN_IN_STATUS = 511;

/**
 * unwordedText names a failed answer that is not the service's: a server
 * error as the service's trouble, too many requests as such, and anything
 * else (a redirect, a refusal, a page, a network sign-in asked for by 511)
 * as a network answering in its place.
 */
export function unwordedText(status: number): string {
  if (status === NETWORK_SIGN_IN_STATUS) return TEXT_CAPTIVE;
  if (status >= 500) return troubleText(status);
  if (status === 429) return TEXT_TOO_MANY;
  return TEXT_CAPTIVE;
}

/** failureText is the text a failure carries: itself, its message, or empty. */
export function failureText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'object' && failure !== null) {
    const m = (failure as { message?: unknown }).message;
    if (typeof m === 'string') return m;
  }
  return '';
}

function errorName(failure: unknown): string {
  if (failure instanceof Error) return failure.name.toLowerCase();
  if (typeof DOMException !== 'undefined' && failure instanceof DOMException) return failure.name.toLowerCase();
  return '';
}

function isErrorObject(failure: unknown): boolean {
  return failure instanceof Error || (typeof DOMException !== 'undefined' && failure instanceof DOMException);
}

const OFFLINE_WORDS = [
  'invalid argument',
  'os error 22',
  'os error 101',
  'os error 113',
  'network is unreachable',
  'network unreachable',
  'no route to host',
  'host is unreachable',
  'name or service not known',
  'temporary failure in name resolution',
  'failed to lookup',
  'dns error',
  'nodename nor servname',
  'eai_again',
  'eai_noname',
];

const TRANSPORT_WORDS = [
  'os error',
  'error sending request',
  'tcp connect',
  'failed to lookup',
  'name or service not known',
  'temporary failure in name resolution',
  'dns error',
  'eai_again',
  'eai_noname',
  'nodename nor servname',
];

/** isOfflineError reports whether a failure means this computer has no usable network. */
export function isOfflineError(failure: unknown, text: string = failureText(failure)): boolean {
  const lower = text.toLowerCase();
  if (!OFFLINE_WORDS.some((w) => lower.includes(w))) return false;
  if (typeof failure === 'string' || failure instanceof TypeError) return true;
  if (!isErrorObject(failure)) return false;
  const name = errorName(failure);
  if (name.includes('networkerror') || name.includes('fetch')) return true;
  return TRANSPORT_WORDS.some((w) => lower.includes(w));
}

export const TEXT_OFFLINE = 'No internet connection. Check your network and try again.';
export const TEXT_TIMEOUT = "TesmoraVPN's server didn't respond in time. Check your internet connection and try again.";
export const TEXT_GENERIC = 'Something went wrong. Please try again.';
export const TEXT_UNREACHABLE = "Can't reach TesmoraVPN. Check that you're online and try again.";
export const TEXT_TLS = 'Secure connection failed. Check your network (public Wi-Fi may block it) and try again.';

/** friendlyError maps any failure to one short text for the user. */
export function friendlyError(failure: unknown): string {
  if (failure instanceof ApiError) return failure.serverMessage;
  if (failure instanceof RenewalFailedError || failure instanceof WordedError) return failure.message;
  const text = failureText(failure);
  const lower = text.toLowerCase();
  const name = errorName(failure);
  if (isOfflineError(failure, text)) return TEXT_OFFLINE;
  if (name === 'aborterror' || lower.includes('timed out')) return TEXT_TIMEOUT;
  if (!isErrorObject(failure) && text === '') return TEXT_GENERIC;
  if (
    failure instanceof TypeError ||
    name.includes('networkerror') ||
    name.includes('fetch') ||
    ['failed to fetch', 'network error', 'error sending request'].some((w) => lower.includes(w))
  ) {
    return TEXT_UNREACHABLE;
  }
  if (['ssl', 'certificate', 'tls'].some((w) => lower.includes(w))) return TEXT_TLS;
  return TEXT_GENERIC;
}
