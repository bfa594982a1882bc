import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { setBridge } from '../bridge';
import { fakeSecretStore, jwt, nowS, response, scriptHttp } from '../testing/fakes';
import { TEXT_CAPTIVE, TEXT_TOO_MANY, troubleText } from './errors';
import {
  TEXT_BAD_CONFIG,
  deletePeer,
  deviceId,
  deviceMetadata,
  getPeerStatus,
  listPeers,
  peerUrl,
  registerPeer,
  routesOf,
  updatePeerShield,
} from './peers';
import { resetSessionForTests } from './session';
import { setSender } from './transport';

const REQUEST = {
  public_key: 'k'.repeat(43) + '=',
  device_id: 'dev',
  device_platform: 'Linux',
  device_model: 'm',
  device_os_version: 'o',
  client_version: '1',
  shield: { block_malicious: true, block_ads: false, block_adult: false, block_trackers: true },
};

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('tesmora_user', '{"account_id":"A","is_anonymous":true}');
  fakeSecretStore();
  resetSessionForTests(jwt({ exp: nowS() + 3600 }), 'ref');
});
afterEach(() => {
  setSender(null);
  setBridge(null);
  vi.useRealTimers();
});

describe('peer ids in paths', () => {
  test.each([
    ['abc_DEF-123', true],
    ['x'.repeat(128), true],
    ['x'.repeat(129), false],
    ['', false],
    ['../auth/account', false],
    ['a/b', false],
    ['a?b', false],
    ['%2e%2e', false],
    ['id with space', false],
  ])('%s', (id, ok) => {
    if (ok) expect(peerUrl(id)).toBe(`https://api.tesmora.example/api/v1/wg/peers/${id}`);
    else expect(() => peerUrl(id)).toThrow('The service sent a peer id this app cannot use.');
  });

  test('no request goes out for a bad id', async () => {
    const http = scriptHttp();
    await expect(getPeerStatus('../x')).rejects.toThrow();
    await expect(updatePeerShield('a b', REQUEST.shield)).rejects.toThrow();
    await deletePeer('../../auth/account');
    expect(http.sent).toHaveLength(0);
  });
});

describe('registerPeer', () => {
  test('sends the request with the token and answers the reply', async () => {
    const http = scriptHttp();
    http.on('POST', '/api/v1/wg/peers', { status: 201, body: { peer_id: 'p1', dns_server: '10.0.0.1' } });
    const reply = await registerPeer(REQUEST);
    expect(reply.peer_id).toBe('p1');
    expect(Object.keys(JSON.parse(http.sent[0]!.body!))).toEqual(Object.keys(REQUEST));
    expect(routesOf(reply)).toEqual(['0.0.0.0/0', '::/0']);
  });

  test.each([
    ['the service\'s words on a 4xx', 403, { error: 'account suspended.' }, 'The TesmoraVPN service turned down the connection (account suspended). Try again; if it keeps happening, open Help, then Diagnostic information, and click Email to support.', true],
    ['the service\'s words on a 5xx', 503, { error: 'busy' }, troubleText(503), true],
    ['no error field', 500, {}, troubleText(500), false],
    ['an empty refusal', 500, '', troubleText(500), false],
    ['a page where a peer belongs', 200, '<html>', TEXT_CAPTIVE, false],
    ['a network sign-in page (511)', 511, '<html>sign in</html>', TEXT_CAPTIVE, false],
    ['a network sign-in in JSON (511)', 511, { error: 'network authentication required' }, TEXT_CAPTIVE, false],
    ['too many requests in words', 429, { error: 'rate_limited' }, TEXT_TOO_MANY, true],
    // No device list here: the advice names what the person can do.
    [
      'the device limit',
      403,
      { error: 'peer_limit_reached' },
      'This account has reached its device limit. Disconnect TesmoraVPN on one of your other devices, then connect again. If none is connected, write to support with Contact us in Help.',
      true,
    ],
    ['a peer id that cannot go into a path', 201, { peer_id: '../x' }, TEXT_BAD_CONFIG, true],
  ])('fails in words: %s', async (_n, status, body, message, fromService) => {
    const http = scriptHttp();
    http.on('POST', '/api/v1/wg/peers', { status, body });
    await expect(registerPeer(REQUEST)).rejects.toMatchObject({ name: 'ApiError', message, fromService });
  });
});

describe('listPeers', () => {
  test.each([
    ['a list', { peers: [{ id: 'p1' }, 'x', 3, null, [1]] }, { peers: [{ id: 'p1' }] }],
    ['peers as a text', { peers: 'p1' }, null],
    ['peers as an object', { peers: { id: 'p1' } }, null],
    ['no peers', {}, null],
    ['a page', '<html>', null],
  ])('%s', async (_n, body, want) => {
    const http = scriptHttp();
    http.on('GET', '/api/v1/wg/peers', { status: 200, body });
    expect(await listPeers()).toEqual(want);
  });
});

test('updatePeerShield sends only the four flags and maps a refusal', async () => {
  const http = scriptHttp();
  http.on('PATCH', '/api/v1/wg/peers/p1', { status: 200, body: {} });
  await updatePeerShield('p1', { ...REQUEST.shield, extra: 1 } as never);
  expect(http.sent[0]!.body).toBe('{"shield":{"block_malicious":true,"block_ads":false,"block_adult":false,"block_trackers":true}}');
  http.on('PATCH', '/api/v1/wg/peers/p1', { status: 502, body: '<html>' });
  await expect(updatePeerShield('p1', REQUEST.shield)).rejects.toThrow('Could not update Tesmora Shield. Try again.');
});

describe('getPeerStatus', () => {
  test('answers the status and reads the body out, so the connection serves the next pass', async () => {
    const http = scriptHttp();
    const replies = [response(200, { peer_id: 'p1' }), response(404, { error: 'gone' })];
    let i = 0;
    http.on('GET', '/api/v1/wg/peers/p1', () => replies[i++] ?? response(500));
    expect([await getPeerStatus('p1'), await getPeerStatus('p1')]).toEqual([200, 404]);
    for (const r of replies) expect([r.bodyUsed, r.cancelled]).toEqual([true, false]);
  });
});

describe('deletePeer', () => {
  test.each([
    ['outside a recovery', false, 10_000, 5_000],
    ['during a recovery with 300 ms left', true, 300, 300],
  ])('gives up %s', async (_n, recovering, budget, abortAt) => {
    vi.useFakeTimers();
    const http = scriptHttp();
    http.on('DELETE', '/api/v1/wg/peers/p1', () => new Promise(() => undefined));
    let done = false;
    void deletePeer('p1', recovering, budget).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(abortAt - 1);
    expect(http.sent[0]!.signal!.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(http.sent[0]!.signal!.aborted).toBe(true);
    if (recovering) expect(done).toBe(true);
  });
});

describe('device details', () => {
  test('deviceId is made once, kept, and answered trimmed', () => {
    const first = deviceId();
    expect(first).toMatch(/^[0-9a-f-]{36}$/);
    expect(deviceId()).toBe(first);
    localStorage.setItem('tesmora_device_id', '  kept-id ');
    expect(deviceId()).toBe('kept-id');
    expect(localStorage.getItem('tesmora_device_id')).toBe('  kept-id ');
  });

  test('deviceMetadata trims, and falls back to the user agent when the command fails', async () => {
    setBridge({ invoke: async () => ({ device_platform: ' ', device_model: ' M ', device_os_version: 'D 12', client_version: '1.0' }) });
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (X11; Linux x86_64)');
    expect(await deviceMetadata()).toEqual({ device_platform: 'Linux', device_model: 'M', device_os_version: 'D 12', client_version: '1.0' });
    setBridge({ invoke: async () => Promise.reject('no') });
    expect(await deviceMetadata()).toEqual({ device_platform: 'Linux', device_model: '', device_os_version: '', client_version: '' });
  });
});
