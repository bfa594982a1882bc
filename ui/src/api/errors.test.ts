import { describe, expect, test } from 'vitest';
import { authErrorText } from './authErrorText';
import {
  ApiError,
  SessionExpiredError,
  TEXT_GENERIC,
  TEXT_OFFLINE,
  TEXT_TIMEOUT,
  TEXT_TLS,
  TEXT_UNREACHABLE,
  friendlyError,
  isOfflineError,
  ANSWER_TEXT_MAX,
  TEXT_CAPTIVE,
  TEXT_TOO_MANY,
  troubleText,
  WordedError,
} from './errors';
import { CAPTCHA_TEXT } from '../captcha/captcha';
import { accountFailure } from './transport';

const URL = 'error sending request for url (https://api.tesmora.example/api/v1/auth/signin)';
// What the native HTTP client really rejects with (the bridge hands them over as Error).
const native = {
  dns: new Error(`${URL}: dns error: failed to lookup address information: Name or service not known`),
  dnsAgain: new Error(`${URL}: dns error: failed to lookup address information: Temporary failure in name resolution`),
  unreachable: new Error(`${URL}: tcp connect error: Network is unreachable (os error 101)`),
  noRoute: new Error(`${URL}: tcp connect error: No route to host (os error 113)`),
  refused: new Error(`${URL}: tcp connect error: Connection refused (os error 111)`),
  timedOut: new Error(`${URL}: operation timed out`),
  tls: new Error('tls handshake error: Unacceptable TLS certificate (invalid peer certificate: UnknownIssuer)'),
  body: new Error('error reading response body for url (https://api.tesmora.example/x): connection error: Connection reset by peer (os error 104)'),
};

describe('accountFailure', () => {
  // Only the service's own error shape speaks for it; whatever else answers
  // is named by its status and never read for words.
  test.each([
    ['error field, trimmed', { error: '  busy ' }, 400, 'busy', true],
    ['message when error is blank', { error: ' ', message: 'nope' }, 400, 'nope', true],
    ['the service\'s words through the account wording', { error: 'invalid email or password' }, 401, 'Incorrect email or password.', true],
    ['a 4 KiB error is cut to one line', { error: 'y'.repeat(4096) }, 400, `${'y'.repeat(ANSWER_TEXT_MAX - 1)}…`, true],
    ['an error that is not a text', { error: { code: 7 } }, 500, troubleText(500), false],
    ['an object without words', {}, 502, troubleText(502), false],
    ['a 5xx without words', {}, 503, troubleText(503), false],
    ['a 401 without words', {}, 401, TEXT_CAPTIVE, false],
    ['a 403 without words', {}, 403, TEXT_CAPTIVE, false],
    ['a redirect', {}, 302, TEXT_CAPTIVE, false],
    ['a 429 without words', {}, 429, TEXT_TOO_MANY, false],
    // A network sign-in page is the network's, never the service's trouble.
    ['a 511 without words', {}, 511, TEXT_CAPTIVE, false],
    ['a 511 with words', { error: 'network authentication required' }, 511, TEXT_CAPTIVE, false],
    // Too many requests: the person is told to wait, whatever the words.
    ['a 429 in words that say to try again', { error: 'rate limited, try again' }, 429, TEXT_TOO_MANY, true],
    ["a 429 in the service's own sign-in words", { error: 'too many sign-in attempts; try again later' }, 429, 'too many sign-in attempts; try again later.', true],
  ])('%s', (_n, reply, status, want, fromService) => {
    const err = accountFailure(reply, status);
    expect(err).toMatchObject({ message: want, httpCode: status, fromService });
  });
});

describe('authErrorText', () => {
  test.each([
    ['Security check required', 'Security check required.'],
    ['invalid email or password', 'Incorrect email or password.'],
    ['email format is invalid', 'Invalid email address.'],
    ['password must be at least 10 characters long', 'Password must be at least 10 characters.'],
    ['wrong password', 'Incorrect email or password.'],
    ['EMAIL_NOT_VERIFIED', 'Verify your email before signing in.'],
    ['verify your email before signing in', 'Verify your email before signing in.'],
    ['turnstile verification failed', 'Security check failed. Complete the check and try again.'],
    ['email verification failed', 'email verification failed'],
    ['please complete the check', 'Complete the security check to continue.'],
    ['too many sign-in attempts; try again later', 'too many sign-in attempts; try again later.'],
    ['Too many requests.', 'Too many requests.'],
    ['user already exists', 'An account with this email already exists.'],
    ['account id unknown', 'Account ID not found.'],
    ['request failed (502)', 'Could not reach the sign-in service. Check your connection and try again.'],
  ])('%s', (input, want) => {
    expect(authErrorText(input)).toBe(want);
  });
});

describe('isOfflineError', () => {
  test.each([
    ['native DNS failure', native.dns, true],
    ['native resolver retry', native.dnsAgain, true],
    ['native network unreachable', native.unreachable, true],
    ['native no route', native.noRoute, true],
    ['connection refused is not offline', native.refused, false],
    ['timeout is not offline', native.timedOut, false],
    ['a plain text', 'network is unreachable', true],
    ['our own renewal failure', new TypeError('network is unreachable'), true],
    ['an object is never offline', { message: 'dns error' }, false],
    ['an ordinary error without transport words', new Error('invalid argument'), false],
    ['an ordinary error with an os error', new Error('invalid argument (os error 22)'), true],
  ])('%s', (_n, failure, want) => {
    expect(isOfflineError(failure)).toBe(want);
  });
});

describe('friendlyError', () => {
  test.each([
    ['ApiError passes its text', new ApiError('Account ID not found.', 404), 'Account ID not found.'],
    ['offline', native.dns, TEXT_OFFLINE],
    ['abort', new DOMException('timeout', 'AbortError'), TEXT_TIMEOUT],
    ['native timeout', native.timedOut, TEXT_TIMEOUT],
    ['nothing at all', undefined, TEXT_GENERIC],
    ['connection refused', native.refused, TEXT_UNREACHABLE],
    ['a type error', new TypeError('x'), TEXT_UNREACHABLE],
    ['a body read cut short has no wording of its own', native.body, TEXT_GENERIC],
    ['TLS failure', native.tls, TEXT_TLS],
    ['an ordinary message is not shown', new Error('Sign in first.'), TEXT_GENERIC],
    ['session expiry', new SessionExpiredError(), TEXT_GENERIC],
    ['an unknown failure that happens to use the check\'s words', new Error('Security check cancelled.'), TEXT_GENERIC],
    // The security check words its own ends: cancelled is told as such.
    ...Object.values(CAPTCHA_TEXT).map((text): [string, unknown, string] => [`the check: ${text}`, new WordedError(text), text]),
  ])('%s', (_n, failure, want) => {
    expect(friendlyError(failure)).toBe(want);
  });
});
