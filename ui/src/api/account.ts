// The account calls: sign-in and sign-up, anonymous accounts, password
// reset, verification e-mails, sign-out everywhere and account deletion.

import { ApiError, TEXT_CAPTIVE, failureText, parseJson } from './errors';
import { clearSession, getAccessToken, storeSession, type StoredUser } from './session';
import { API_BASE, CLIENT_HEADERS, accountFailure, answeredByService, apiPost, readReply, send, type Reply } from './transport';

export class VerificationRequiredError extends Error {
  readonly email: string;
  constructor(email: string) {
    super(`Check ${email} for a verification link. Verify it before signing in.`);
    this.name = 'VerificationRequiredError';
    this.email = email;
  }
}

export class AccountAlreadyExistsError extends Error {
  readonly email: string;
  constructor(email: string) {
    super('An account with this email already exists.');
    this.name = 'AccountAlreadyExistsError';
    this.email = email;
  }
}

export const TEXT_NEED_CAPTCHA = 'Complete the security check to continue.';
export const TEXT_NEED_EMAIL = 'Enter your email address.';
export const TEXT_NEED_ACCOUNT_ID = 'Enter your account ID.';
export const TEXT_WRONG_PASSWORD = 'Incorrect password.';

/** normalizeEmail trims and lower-cases a typed address. */
export function normalizeEmail(address: string): string {
  return address.trim().toLowerCase();
}

const blank = (s: string) => s.trim() === '';
const text = (v: unknown) => (typeof v === 'string' ? v : '');

function anonymousUser(reply: Reply): StoredUser {
  return { account_id: text(reply['account_id']), is_anonymous: true };
}

export async function signInWithEmail(address: string, password: string, token = ''): Promise<StoredUser> {
  const email = normalizeEmail(address);
  const body: Record<string, unknown> = { email, password };
  if (!blank(token)) body['turnstile_token'] = token;
  let reply: Reply;
  try {
    reply = await apiPost('/api/v1/auth/signin', body);
  } catch (err) {
    if (failureText(err).toLowerCase().includes('verify your email')) throw new VerificationRequiredError(email);
    throw err;
  }
  return storeSession({ email: text(reply['email']) || email, account_id: text(reply['account_id']) }, reply);
}

export async function signUpWithEmail(address: string, password: string, token: string): Promise<StoredUser> {
  if (blank(token)) throw new Error(TEXT_NEED_CAPTCHA);
  const email = normalizeEmail(address);
  const res = await send(API_BASE + '/api/v1/auth/register', {
    method: 'POST',
    headers: CLIENT_HEADERS,
    body: JSON.stringify({ email, password, turnstile_token: token }),
    maxRedirections: 0,
  });
  const { reply, raw } = await readReply(res);
  if (!res.ok) {
    const failure = accountFailure(reply, res.status);
    if (failure.fromService && failure.message === 'An account with this email already exists.') throw new AccountAlreadyExistsError(email);
    throw failure;
  }
  if (!answeredByService(raw)) throw new ApiError(TEXT_CAPTIVE, res.status, false);
  if (reply['verification_required'] === true) throw new VerificationRequiredError(email);
  return storeSession({ email, account_id: text(reply['account_id']) }, reply);
}

/**
 * normalizeAccountId accepts an Account ID typed with or without its
 * dashes and with spaces: sixteen digits come back in the service's
 * groups of four; anything else is sent as typed, trimmed.
 */
export function normalizeAccountId(typed: string): string {
  const digits = typed.replace(/[\s\u2010-\u2015-]/g, '');
  if (/^\d{16}$/.test(digits)) return digits.match(/\d{4}/g)!.join('-');
  return typed.trim();
}

export async function signInWithAccountId(accountId: string, token = ''): Promise<StoredUser> {
  const id = normalizeAccountId(accountId);
  if (id === '') throw new Error(TEXT_NEED_ACCOUNT_ID);
  const body: Record<string, unknown> = { account_id: id };
  if (!blank(token)) body['turnstile_token'] = token;
  const reply = await apiPost('/api/v1/auth/signin-account', body);
  return storeSession(anonymousUser(reply), reply);
}

export async function createAnonymousAccount(token: string): Promise<StoredUser> {
  if (blank(token)) throw new Error(TEXT_NEED_CAPTCHA);
  const reply = await apiPost('/api/v1/auth/register-anonymous', { turnstile_token: token });
  return storeSession(anonymousUser(reply), reply);
}

export async function requestPasswordReset(address: string): Promise<void> {
  if (blank(address)) throw new Error(TEXT_NEED_EMAIL);
  await apiPost('/api/v1/auth/reset-password', { email: normalizeEmail(address) });
}

export async function resendVerification(address: string): Promise<void> {
  if (blank(address)) throw new Error(TEXT_NEED_EMAIL);
  await apiPost('/api/v1/auth/resend-verification', { email: normalizeEmail(address) });
}

/** deleteAccount deletes the signed-in account at the service, then signs out locally. */
export async function deleteAccount(password: string, token: string): Promise<void> {
  // An expiring token is renewed first, so the service never sees a stale one.
  const access = await getAccessToken();
  if (!access) throw new Error('Sign in first.');
  const body: Record<string, unknown> = {};
  if (!blank(password)) body['password'] = password;
  if (!blank(token)) body['turnstile_token'] = token;
  const res = await send(API_BASE + '/api/v1/auth/account', {
    method: 'DELETE',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${access}`, 'X-Tesmora-Client': 'desktop' },
    body: JSON.stringify(body),
    maxRedirections: 0,
  });
  if (res.status === 204) {
    await res.cancel().catch(() => undefined);
    await clearSession();
    return;
  }
  const raw = await res.text().catch(() => '');
  if (res.ok) throw new ApiError('Could not delete the account.', res.status);
  const reply = parseJson(raw);
  const failure = accountFailure(typeof reply === 'object' && reply !== null ? (reply as Reply) : {}, res.status);
  // Only the password was asked for here: the sign-in screens' "email or
  // password" would name a field this dialog does not have.
  if (failure.fromService && /password/i.test(failure.message) && (res.status === 401 || res.status === 403)) {
    throw new ApiError(TEXT_WRONG_PASSWORD, res.status);
  }
  throw failure;
}

/** LOGOUT_TOKEN_WAIT_MS bounds how long sign-out everywhere waits for a renewed token. */
export const LOGOUT_TOKEN_WAIT_MS = 5_000;

/**
 * logoutEverywhere asks the service to end every session of the account.
 * It renews an expiring token first (for at most a few seconds) and
 * answers once the request is on its way; its outcome is ignored.
 */
export async function logoutEverywhere(): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const token = await Promise.race([
    getAccessToken().catch(() => null),
    new Promise<null>((resolve) => (timer = setTimeout(() => resolve(null), LOGOUT_TOKEN_WAIT_MS))),
  ]);
  clearTimeout(timer);
  if (!token) return;
  send(API_BASE + '/api/v1/auth/logout-all', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
    body: '{}',
  }).then(
    (res) => res.cancel().catch(() => undefined),
    () => undefined,
  );
}
