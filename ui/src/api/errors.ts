// Error kinds of the service API and the one-line texts shown for failures
// that have no screen-specific wording.

/** A non-2xx answer of the service; the text is already mapped for display. */
export class ApiError extends Error {
  readonly serverMessage: string;
  readonly httpCode: number;

  constructor(message: string, httpCode: number) {
    super(message);
    this.name = 'ApiError';
    this.serverMessage = message;
    this.httpCode = httpCode;
  }
}

/** The session is gone and could not be renewed. */
export class SessionExpiredError extends Error {
  constructor() {
    super('Your session expired. Sign in again.');
    this.name = 'SessionExpiredError';
  }
}

/** serverErrorText picks the service's own words from a failed reply, else a text for the status. */
export function serverErrorText(reply: unknown, status: number, raw: string): string {
  if (typeof reply === 'object' && reply !== null) {
    const r = reply as Record<string, unknown>;
    for (const key of ['error', 'message']) {
      const v = r[key];
      if (typeof v === 'string' && v.trim() !== '') return v.trim();
    }
  }
  const text = raw.trim();
  if (text !== '' && !text.startsWith('{')) return text;
  switch (status) {
    case 401:
      return 'incorrect email or password';
    case 403:
      return 'verify your email before signing in';
    case 429:
      return 'too many sign-in attempts; try again later';
    default:
      return `request failed (${status})`;
  }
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
