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
import { ApiError } from './errors';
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

  test.each([
    ['403 with an empty body', 403, '', VerificationRequiredError, 'Check a@b.example for a verification link. Verify it before signing in.'],
    ['401 with an empty body', 401, '', ApiError, 'Incorrect email or password.'],
    ['429 with an empty body', 429, '', ApiError, 'too many sign-in attempts; try again later.'],
    ['502 with {}', 502, '{}', ApiError, 'Could not reach the sign-in service. Check your connection and try again.'],
    ['502 with HTML', 502, '<h1>Bad Gateway</h1>', ApiError, '<h1>Bad Gateway</h1>'],
    ['captcha asked for', 400, { error: 'security check required' }, ApiError, 'Security check required.'],
  ])('sign-in answered %s', async (_n, status, body, kind, message) => {
    const http = scriptHttp();
    http.on('POST', '/api/v1/auth/signin', { status, body });
    const err = await signInWithEmail('a@b.example', 'pw').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(kind);
    expect((err as Error).message).toBe(message);
  });

  test('a 2xx reply that is not JSON fails for want of tokens and stores no user', async () => {
    const http = scriptHttp();
    http.on('POST', '/api/v1/auth/signin', { status: 200, body: 'OK' });
    await expect(signInWithEmail('a@b.example', 'pw')).rejects.toThrow('Authentication tokens were not returned.');
    expect(readStoredUser()).toBeNull();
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
    ['JSON error', 403, { error: 'invalid password' }, 'Incorrect email or password.'],
    ['plain text', 500, 'database down', 'database down'],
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
