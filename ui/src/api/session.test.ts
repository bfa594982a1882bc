import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { setBridge } from '../bridge';
import { setSender } from './transport';
import { fakeSecretStore, jwt, nowS, response, scriptHttp } from '../testing/fakes';
import { authorizedFetch, clampDeadline, fetchWithDeadline } from './authorized';
import { SessionExpiredError, TEXT_CAPTIVE, TEXT_OFFLINE, friendlyError, troubleText } from './errors';
import {
  SESSION_EXPIRED_EVENT,
  checkSession,
  clearSession,
  currentAccessToken,
  expireSession,
  getAccessToken,
  loadTokens,
  readStoredUser,
  refreshSession,
  resetSessionForTests,
  storeSession,
  tokenExpiring,
} from './session';

const USER = { email: 'a@b.example', account_id: 'A1' };
const fresh = () => jwt({ exp: nowS() + 3600 });
const stale = () => jwt({ exp: nowS() + 10 });
const PEERS = '/api/v1/wg/peers';
const REFRESH = '/api/v1/auth/refresh';

function signedIn(access: string, refresh = 'r-old') {
  localStorage.setItem('tesmora_user', JSON.stringify(USER));
  resetSessionForTests(access, refresh);
}

// Every "tesmora-session-expired" this file sees.
const expiries = { n: 0 };
window.addEventListener(SESSION_EXPIRED_EVENT, () => (expiries.n += 1));

beforeEach(() => {
  localStorage.clear();
  resetSessionForTests();
});
afterEach(() => {
  setSender(null);
  setBridge(null);
  vi.useRealTimers();
});

describe('tokenExpiring', () => {
  const now = 1_700_000_000_000;
  test.each([
    ['far from expiry', jwt({ exp: 1_700_000_031 }), false],
    ['exactly at the margin', jwt({ exp: 1_700_000_030 }), true],
    ['already expired', jwt({ exp: 1_699_999_000 }), true],
    ['no exp', jwt({ sub: 'x' }), true],
    ['exp 0', jwt({ exp: 0 }), true],
    ['exp as text', jwt({ exp: '1800000000' }), true],
    ['not a JWT', 'opaque', true],
    ['payload not base64 JSON', 'a.%%%.c', true],
  ])('%s', (_n, token, want) => {
    expect(tokenExpiring(token, 30, now)).toBe(want);
  });

  test('payloads in the URL-safe alphabet decode', () => {
    // "?" and ">" in the claims put "-" and "_" into the base64url text.
    const token = jwt({ exp: 1_700_000_100, n: '???>>>' });
    expect(token.split('.')[1]).toMatch(/[-_]/);
    expect(tokenExpiring(token, 30, now)).toBe(false);
  });
});

describe('readStoredUser', () => {
  test.each([
    ['missing', null, null],
    ['not JSON', '{oops', null],
    ['not an object', '"x"', null],
    ['an e-mail user', '{"email":"a@b","account_id":"A"}', { email: 'a@b', account_id: 'A' }],
    ['an anonymous user', '{"account_id":"","is_anonymous":true}', { account_id: '', is_anonymous: true }],
    ['a damaged record', '{"email":5,"account_id":{}}', { account_id: '', is_anonymous: true }],
  ])('%s', (_n, raw, want) => {
    if (raw !== null) localStorage.setItem('tesmora_user', raw);
    expect(readStoredUser()).toEqual(want);
  });
});

describe('storeSession', () => {
  test('keeps both tokens, then the user', async () => {
    const store = fakeSecretStore();
    await storeSession(USER, { access_token: 'a', refresh_token: 'r' });
    expect(Object.fromEntries(store.entries)).toEqual({ access_token: 'a', refresh_token: 'r' });
    expect(readStoredUser()).toEqual(USER);
    expect(currentAccessToken()).toBe('a');
  });

  test.each([
    ['a reply without tokens', { error: 'request failed (200)' }, false, 'Authentication tokens were not returned.'],
    ['a failing secret store', { access_token: 'a', refresh_token: 'r' }, true, 'secret store unavailable'],
  ])('%s stores no user', async (_n, reply, failSet, message) => {
    const store = fakeSecretStore();
    store.fail.set = failSet;
    await expect(storeSession(USER, reply)).rejects.toThrow(message);
    expect(localStorage.getItem('tesmora_user')).toBeNull();
    expect(currentAccessToken()).toBeNull();
  });
});

describe('loadTokens', () => {
  test('moves both legacy tokens into the secret store', async () => {
    const store = fakeSecretStore({ access_token: 'old-a', refresh_token: 'old-r' });
    localStorage.setItem('tesmora_access_token', 'leg-a');
    localStorage.setItem('tesmora_refresh_token', 'leg-r');
    await loadTokens();
    expect(Object.fromEntries(store.entries)).toEqual({ access_token: 'leg-a', refresh_token: 'leg-r' });
    expect(currentAccessToken()).toBe('leg-a');
    expect(localStorage.length).toBe(0);
  });

  test('a lone legacy token is dropped and the secret store read', async () => {
    fakeSecretStore({ access_token: 'kept-a', refresh_token: 'kept-r' });
    localStorage.setItem('tesmora_access_token', 'leg-a');
    await loadTokens();
    expect(currentAccessToken()).toBe('kept-a');
    expect(localStorage.getItem('tesmora_access_token')).toBeNull();
  });

  test('a failing secret store keeps the legacy entries and no tokens', async () => {
    const store = fakeSecretStore();
    store.fail.set = true;
    localStorage.setItem('tesmora_access_token', 'leg-a');
    localStorage.setItem('tesmora_refresh_token', 'leg-r');
    await expect(loadTokens()).rejects.toThrow();
    expect(localStorage.getItem('tesmora_access_token')).toBe('leg-a');
    expect(currentAccessToken()).toBeNull();
  });

  test('nothing stored anywhere leaves the pair empty', async () => {
    fakeSecretStore();
    await loadTokens();
    expect(currentAccessToken()).toBeNull();
  });
});

describe('renewal', () => {
  test('401 → refresh → the request is sent once more with the new token', async () => {
    fakeSecretStore();
    const http = scriptHttp();
    const old = fresh();
    const renewed = fresh() + 'x';
    signedIn(old);
    http.on('GET', PEERS, { status: 401 }, { status: 200, body: { peers: [] } });
    http.on('POST', REFRESH, { status: 200, body: { access_token: renewed, refresh_token: 'r-new' } });
    const res = await authorizedFetch(`https://api.tesmora.example${PEERS}`);
    expect(res.status).toBe(200);
    const sent = http.to(PEERS);
    expect(sent.map((r) => r.headers['Authorization'])).toEqual([`Bearer ${old}`, `Bearer ${renewed}`]);
    expect(sent.every((r) => r.maxRedirections === 0 && r.headers['X-Tesmora-Client'] === undefined)).toBe(true);
    expect(JSON.parse(http.to(REFRESH)[0]!.body!)).toEqual({ refresh_token: 'r-old' });
    expect(http.to(REFRESH)[0]!.headers['X-Tesmora-Client']).toBe('desktop');
  });

  test('a second 401 ends the session; there is no third try', async () => {
    const store = fakeSecretStore({ access_token: 'x', refresh_token: 'y' });
    const http = scriptHttp();
    signedIn(fresh());
    http.on('GET', PEERS, { status: 401 });
    http.on('POST', REFRESH, { status: 200, body: { access_token: fresh(), refresh_token: 'r2' } });
    const before = expiries.n;
    await expect(authorizedFetch(`https://h${PEERS}`)).rejects.toBeInstanceOf(SessionExpiredError);
    expect(http.to(PEERS)).toHaveLength(2);
    expect(expiries.n).toBe(before + 1);
    expect(store.entries.size).toBe(0);
    expect(readStoredUser()).toBeNull();
  });

  test('a refresh answered 500 is offline: the old token is still used', async () => {
    fakeSecretStore();
    const http = scriptHttp();
    const old = stale();
    signedIn(old);
    http.on('POST', REFRESH, { status: 500 });
    http.on('GET', PEERS, { status: 200, body: {} });
    await authorizedFetch(`https://h${PEERS}`);
    expect(http.to(PEERS)[0]!.headers['Authorization']).toBe(`Bearer ${old}`);
    expect(readStoredUser()).toEqual(USER);
  });

  test('a 401 whose renewal is offline fails as unreachable and keeps the session', async () => {
    fakeSecretStore();
    const http = scriptHttp();
    signedIn(fresh());
    http.on('GET', PEERS, { status: 401 });
    http.on('POST', REFRESH, new Error('error sending request for url (x): dns error: failed to lookup address information'));
    const err = await authorizedFetch(`https://h${PEERS}`).catch((e: unknown) => e);
    expect(friendlyError(err)).toBe(TEXT_OFFLINE);
    expect(readStoredUser()).toEqual(USER);
  });

  test.each([401, 403])('a refresh the service refuses with %i ends the session', async (status) => {
    fakeSecretStore();
    const http = scriptHttp();
    signedIn(stale());
    http.on('POST', REFRESH, { status, body: { error: 'invalid refresh token' } });
    const before = expiries.n;
    await expect(authorizedFetch(`https://h${PEERS}`)).rejects.toBeInstanceOf(SessionExpiredError);
    expect(http.to(PEERS)).toHaveLength(0);
    expect(expiries.n).toBe(before + 1);
  });

  // Renewal answers that are not a usable pair from the service: the text
  // the request fails with, and that the session and its tokens stay.
  const RENEWED = 'Your sign-in could not be renewed. Sign in again.';
  test.each([
    ['200 without tokens', { status: 200, body: {} }, RENEWED],
    ['200 that is not JSON', { status: 200, body: 'OK' }, RENEWED],
    ['200 with tokens of the wrong type', { status: 200, body: { access_token: 7, refresh_token: ['r'] } }, RENEWED],
    ['a portal\'s 403 page', { status: 403, body: '<html>Sign in to the hotel Wi-Fi</html>' }, TEXT_CAPTIVE],
    ['a proxy\'s 502 page', { status: 502, body: '<html><title>502 Bad Gateway</title></html>' }, troubleText(502)],
  ])('a 401 whose renewal is answered with %s', async (_n, answer, text) => {
    const store = fakeSecretStore({ access_token: 'kept-a', refresh_token: 'r-old' });
    const http = scriptHttp();
    signedIn(fresh());
    http.on('GET', PEERS, { status: 401 });
    http.on('POST', REFRESH, answer);
    const before = expiries.n;
    const err = await authorizedFetch(`https://h${PEERS}`).catch((e: unknown) => e);
    expect(friendlyError(err)).toBe(text);
    expect(expiries.n).toBe(before);
    expect(readStoredUser()).toEqual(USER);
    expect(Object.fromEntries(store.entries)).toEqual({ access_token: 'kept-a', refresh_token: 'r-old' });
    expect(await checkSession()).toBe(true);
  });

  test('an access token whose expiry cannot be read is renewed once; still unreadable, the session ends', async () => {
    fakeSecretStore();
    const http = scriptHttp();
    signedIn(jwt({ exp: 'soon' }));
    http.on('POST', REFRESH, { status: 200, body: { access_token: jwt({ exp: 'later' }), refresh_token: 'r2' } });
    http.on('GET', PEERS, { status: 200 });
    for (let i = 0; i < 5; i += 1) {
      await expect(authorizedFetch(`https://h${PEERS}`)).rejects.toBeInstanceOf(SessionExpiredError);
    }
    expect(http.to(REFRESH)).toHaveLength(1);
    expect(http.to(PEERS)).toHaveLength(0);
    expect(readStoredUser()).toBeNull();
  });

  test('an unreadable token renewed into a readable one is not renewed again', async () => {
    fakeSecretStore();
    const http = scriptHttp();
    signedIn(jwt({ sub: 'x' }));
    http.on('POST', REFRESH, { status: 200, body: { access_token: fresh(), refresh_token: 'r2' } });
    http.on('GET', PEERS, { status: 200 });
    for (let i = 0; i < 5; i += 1) await authorizedFetch(`https://h${PEERS}`);
    expect(http.to(REFRESH)).toHaveLength(1);
    expect(http.to(PEERS)).toHaveLength(5);
  });

  test('concurrent renewals share one refresh request', async () => {
    fakeSecretStore();
    const http = scriptHttp();
    signedIn(stale());
    const renewed = fresh();
    http.on('POST', REFRESH, { status: 200, body: { access_token: renewed, refresh_token: 'r2' } });
    http.on('GET', PEERS, { status: 200 });
    await Promise.all([authorizedFetch(`https://h${PEERS}`), authorizedFetch(`https://h${PEERS}`), getAccessToken()]);
    expect(http.to(REFRESH)).toHaveLength(1);
    expect(http.to(PEERS).map((r) => r.headers['Authorization'])).toEqual([`Bearer ${renewed}`, `Bearer ${renewed}`]);
  });

  test('a sign-out during a refresh is not undone by its answer', async () => {
    const store = fakeSecretStore({ access_token: 'a', refresh_token: 'r-old' });
    const http = scriptHttp();
    signedIn(stale());
    let answer!: (r: ReturnType<typeof response>) => void;
    http.on('POST', REFRESH, () => new Promise((resolve) => (answer = resolve)));
    const renewal = refreshSession();
    await vi.waitFor(() => expect(answer).toBeDefined(), { timeout: 5_000 });
    await clearSession();
    answer(response(200, { access_token: fresh(), refresh_token: 'r-new' }));
    expect(await renewal).toBe('rejected');
    expect(store.entries.size).toBe(0);
    expect(currentAccessToken()).toBeNull();
    expect(readStoredUser()).toBeNull();
  });

  test('a refresh with no stored user keeps nothing', async () => {
    fakeSecretStore();
    const http = scriptHttp();
    resetSessionForTests(stale(), 'r');
    http.on('POST', REFRESH, { status: 200, body: { access_token: fresh(), refresh_token: 'r2' } });
    expect(await refreshSession()).toBe('rejected');
  });
});

describe('ending a session', () => {
  test('expireSession tells the interface even when the deletes fail', async () => {
    const store = fakeSecretStore({ access_token: 'a', refresh_token: 'r' });
    store.fail.delete = true;
    signedIn('a');
    const before = expiries.n;
    await expireSession();
    expect(expiries.n).toBe(before + 1);
    expect(readStoredUser()).toBeNull();
    expect(currentAccessToken()).toBeNull();
  });

  test('authorizedFetch fails with SessionExpiredError when the deletes fail', async () => {
    const store = fakeSecretStore();
    store.fail.delete = true;
    scriptHttp();
    signedIn(stale(), '');
    await expect(authorizedFetch('https://h/x')).rejects.toBeInstanceOf(SessionExpiredError);
  });

  test('clearSession removes the user and legacy entries and passes delete failures on', async () => {
    const store = fakeSecretStore();
    store.fail.delete = true;
    signedIn('a');
    localStorage.setItem('tesmora_access_token', 'x');
    localStorage.setItem('tesmora_device_id', 'kept');
    await expect(clearSession()).rejects.toThrow('secret store unavailable');
    expect(localStorage.getItem('tesmora_user')).toBeNull();
    expect(localStorage.getItem('tesmora_access_token')).toBeNull();
    expect(localStorage.getItem('tesmora_device_id')).toBe('kept');
  });

  test('checkSession: no user is fine; a user without a usable token is expired', async () => {
    fakeSecretStore();
    const http = scriptHttp();
    expect(await checkSession()).toBe(true);
    signedIn(stale());
    http.on('POST', REFRESH, { status: 401, body: { error: 'invalid refresh token' } });
    const before = expiries.n;
    expect(await checkSession()).toBe(false);
    expect(expiries.n).toBe(before + 1);
  });
});

describe('fetchWithDeadline', () => {
  test.each([
    [0, 1],
    [-5, 1],
    [300, 300],
    [60_000, 10_000],
  ])('deadline %i waits %i ms', (given, want) => {
    expect(clampDeadline(given)).toBe(want);
  });

  test('a request that does not answer in time fails with AbortError "timeout"', async () => {
    vi.useFakeTimers();
    fakeSecretStore();
    const http = scriptHttp();
    signedIn(fresh());
    http.on('GET', PEERS, () => new Promise(() => undefined));
    const p = fetchWithDeadline(`https://h${PEERS}`, {}, 300);
    const seen = expect(p).rejects.toMatchObject({ name: 'AbortError', message: 'timeout' });
    await vi.advanceTimersByTimeAsync(300);
    await seen;
    expect(http.to(PEERS)[0]!.signal!.aborted).toBe(true);
  });
});
