import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { setBridge } from '../bridge';
import { fakeSecretStore, jwt, nowS, scriptHttp } from '../testing/fakes';
import {
  AccountAlreadyExistsError,
  VerificationRequiredError,
  createAnonymousAccount,
  deleteAccount,
  logoutEverywhere,
  requestPasswordReset,
  signInWithAccountId,
  signInWithEmail,
  signUpWithEmail,
} from './account';
import { ANSWER_TEXT_MAX, ApiError, TEXT_CAPTIVE, TEXT_GENERIC, TEXT_TOO_MANY, friendlyError, troubleText } from './errors';
import { readStoredUser, resetSessionForTests } from './session';
import { setSender } from './transport';

const TOKENS = { access_token: 'acc', refresh_token: 'ref' };

beforeEach(() => {
  localStorage.clear();
  resetSessionForTests();
  fakeSecretStore();
});
afterEach(() => {
  setSender(null);
  setBridge(null);
});

describe('sign-in and sign-up', () => {
  test('e-mail sign-in sends the normalised address, no token, and stores the user', async () => {
    const http = scriptHttp();
    http.on('POST', '/api/v1/auth/signin', { status: 200, body: { ...TOKENS, account_id: 'A7' } });
    const user = await signInWithEmail('  Me@Example.COM ', 'pw');
    expect(user).toEqual({ email: 'me@example.com', account_id: 'A7' });
    expect(JSON.parse(http.sent[0]!.body!)).toEqual({ email: 'me@example.com', password: 'pw' });
    expect(http.sent[0]!.headers).toMatchObject({ 'Content-Type': 'application/json', 'X-Tesmora-Client': 'desktop' });
    expect(http.sent[0]!.maxRedirections).toBe(0);
    expect(localStorage.getItem('tesmora_user')).toBe('{"email":"me@example.com","account_id":"A7"}');
  });

  // What comes back when something other than the service answers, or the
  // service answers oddly: the text the person sees, and that nothing was kept.
  const page502 = '<html><head><title>502 Bad Gateway</title></head><body><center>nginx</center></body></html>';
  const portal = '<html><body><form>Room number and password: <input name=password></form></body></html>';
  test.each([
    ['a proxy\'s 502 page', 502, page502, ApiError, troubleText(502)],
    ['502 with {}', 502, '{}', ApiError, troubleText(502)],
    ['a portal\'s 403 page that says "password"', 403, portal, ApiError, TEXT_CAPTIVE],
    ['a redirect to a portal', 302, '', ApiError, TEXT_CAPTIVE],
    ['a portal\'s page with 200', 200, portal, ApiError, TEXT_CAPTIVE],
    ['403 with an empty body', 403, '', ApiError, TEXT_CAPTIVE],
    ['401 with an empty body', 401, '', ApiError, TEXT_CAPTIVE],
    ['429 with an empty body', 429, '', ApiError, TEXT_TOO_MANY],
    ['the service\'s wrong password', 401, { error: 'invalid email or password' }, ApiError, 'Incorrect email or password.'],
    ['the service\'s unverified address', 403, { error: 'email_not_verified' }, VerificationRequiredError, 'Check a@b.example for a verification link. Verify it before signing in.'],
    ['captcha asked for', 400, { error: 'security check required' }, ApiError, 'Security check required.'],
  ])('sign-in answered with %s', async (_n, status, body, kind, message) => {
    const http = scriptHttp();
    http.on('POST', '/api/v1/auth/signin', { status, body });
    const err = await signInWithEmail('a@b.example', 'pw').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(kind);
    expect((err as Error).message).toBe(message);
    expect(friendlyError(err)).toBe(kind === ApiError ? message : TEXT_GENERIC);
    expect(readStoredUser()).toBeNull();
  });

  test('a portal page that says "account id" is not the service\'s "not found"', async () => {
    const http = scriptHttp();
    http.on('POST', '/api/v1/auth/signin-account', { status: 404, body: '<p>Enter your account id from the front desk</p>' });
    await expect(signInWithAccountId('1234567812345678')).rejects.toThrow(TEXT_CAPTIVE);
    http.on('POST', '/api/v1/auth/signin-account', { status: 404, body: { error: 'account not found' } });
    await expect(signInWithAccountId('1234567812345678')).rejects.toThrow('Account ID not found.');
    expect(readStoredUser()).toBeNull();
  });

  test('the service\'s own words are kept to one short line', async () => {
    const http = scriptHttp();
    http.on('POST', '/api/v1/auth/reset-password', { status: 400, body: { error: `mail\n\u0007${'x'.repeat(4096)}` } });
    const message = ((await requestPasswordReset('a@b.example').catch((e: unknown) => e)) as Error).message;
    expect(message.length).toBeLessThanOrEqual(ANSWER_TEXT_MAX);
    expect(message).toMatch(/^mail x+…$/);
  });

  test('sign-up: verification required stores nothing; an existing address is its own error', async () => {
    const http = scriptHttp();
    http.on('POST', '/api/v1/auth/register', { status: 200, body: { verification_required: true } });
    await expect(signUpWithEmail('New@B.example', 'pw', 'tok')).rejects.toMatchObject({
      name: 'VerificationRequiredError',
      email: 'new@b.example',
    });
    expect(readStoredUser()).toBeNull();
    expect(JSON.parse(http.sent[0]!.body!)).toEqual({ email: 'new@b.example', password: 'pw', turnstile_token: 'tok' });

    http.on('POST', '/api/v1/auth/register', { status: 409, body: { error: 'user already exists' } });
    await expect(signUpWithEmail('a@b.example', 'pw', 'tok')).rejects.toBeInstanceOf(AccountAlreadyExistsError);
    await expect(signUpWithEmail('a@b.example', 'pw', ' ')).rejects.toThrow('Complete the security check to continue.');
  });

  test('Account ID sign-in and anonymous accounts store the anonymous record', async () => {
    const http = scriptHttp();
    http.on('POST', '/api/v1/auth/signin-account', { status: 200, body: { ...TOKENS, account_id: 'ID1' } });
    expect(await signInWithAccountId('  ID1 ', 'tok')).toEqual({ account_id: 'ID1', is_anonymous: true });
    expect(JSON.parse(http.sent[0]!.body!)).toEqual({ account_id: 'ID1', turnstile_token: 'tok' });
    await expect(signInWithAccountId('   ')).rejects.toThrow('Enter your account ID.');

    http.on('POST', '/api/v1/auth/register-anonymous', { status: 201, body: { ...TOKENS } });
    expect(await createAnonymousAccount('tok')).toEqual({ account_id: '', is_anonymous: true });
    await expect(requestPasswordReset(' ')).rejects.toThrow('Enter your email address.');
  });
});

describe('deleteAccount', () => {
  function signedIn() {
    localStorage.setItem('tesmora_user', '{"email":"a@b.example","account_id":"A"}');
    resetSessionForTests(jwt({ exp: nowS() + 3600 }), 'ref');
  }

  test('204 signs out; the password goes as typed, the token only when given', async () => {
    signedIn();
    const http = scriptHttp();
    http.on('DELETE', '/api/v1/auth/account', { status: 204 });
    await deleteAccount(' pass word ', '');
    expect(JSON.parse(http.sent[0]!.body!)).toEqual({ password: ' pass word ' });
    expect(http.sent[0]!.headers['X-Tesmora-Client']).toBe('desktop');
    expect(readStoredUser()).toBeNull();
  });

  test.each([
    ['200 without error', 200, '{}', 'Could not delete the account.'],
    // Only the password was asked: no word of an e-mail the dialog never asked for.
    ['the wrong password', 403, { error: 'invalid password' }, 'Incorrect password.'],
    ['the wrong password, as a sign-in would say it', 401, { error: 'invalid email or password' }, 'Incorrect password.'],
    ['a refusal of another kind', 403, { error: 'account locked' }, 'account locked'],
    ['plain text', 500, 'database down', troubleText(500)],
    ['a portal page', 403, '<p>password</p>', TEXT_CAPTIVE],
  ])('%s fails and keeps the session', async (_n, status, body, message) => {
    signedIn();
    const http = scriptHttp();
    http.on('DELETE', '/api/v1/auth/account', { status, body });
    await expect(deleteAccount('pw', '')).rejects.toMatchObject({ name: 'ApiError', message, httpCode: status });
    expect(readStoredUser()).not.toBeNull();
  });

  test('an expiring token is renewed before the delete', async () => {
    localStorage.setItem('tesmora_user', '{"account_id":"A","is_anonymous":true}');
    resetSessionForTests(jwt({ exp: nowS() + 5 }), 'ref');
    const renewed = jwt({ exp: nowS() + 3600 });
    const http = scriptHttp();
    http.on('POST', '/api/v1/auth/refresh', { status: 200, body: { access_token: renewed, refresh_token: 'r2' } });
    http.on('DELETE', '/api/v1/auth/account', { status: 204 });
    await deleteAccount('', 'captcha');
    expect(http.to('/api/v1/auth/account')[0]!.headers['Authorization']).toBe(`Bearer ${renewed}`);
    expect(JSON.parse(http.to('/api/v1/auth/account')[0]!.body!)).toEqual({ turnstile_token: 'captcha' });
  });

  test('without a session it fails with "Sign in first."', async () => {
    scriptHttp();
    await expect(deleteAccount('pw', '')).rejects.toThrow('Sign in first.');
  });
});

test('logoutEverywhere renews an expiring token and sends it without the client header', async () => {
  localStorage.setItem('tesmora_user', '{"account_id":"A","is_anonymous":true}');
  resetSessionForTests(jwt({ exp: nowS() + 5 }), 'ref');
  const renewed = jwt({ exp: nowS() + 3600 });
  const http = scriptHttp();
  http.on('POST', '/api/v1/auth/refresh', { status: 200, body: { access_token: renewed, refresh_token: 'r2' } });
  http.on('POST', '/api/v1/auth/logout-all', new Error('error sending request: os error 101'));
  await logoutEverywhere();
  const sent = http.to('/api/v1/auth/logout-all')[0]!;
  expect(sent.headers['Authorization']).toBe(`Bearer ${renewed}`);
  expect(sent.headers['X-Tesmora-Client']).toBeUndefined();
  expect(sent.body).toBe('{}');
});
