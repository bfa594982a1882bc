import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { setBridge } from '../bridge';
import { resetSessionForTests } from '../api/session';
import { setSender } from '../api/transport';
import { jwt, nowS, response, scriptHttp, scriptNative, type NativeAnswer } from '../testing/fakes';
import { SIGNED_IN, fakeRoot } from '../testing/fakeRoot';
import type { RootState } from '../state/rootState';
import { connectAttempt, onConnect, onDisconnect, type AttemptOptions } from './attempt';
import { LAN_EXCLUDED_RANGES } from './ranges';
import { TEXT_CAPTIVE, TEXT_TIMEOUT, TEXT_UNREACHABLE, troubleText } from '../api/errors';
import { TEXT_BAD_CONFIG, TEXT_DEVICE_LIMIT } from '../api/peers';
import { startConnectWatchdog } from './watchdog';
import { shownCard, startBlockedDetector } from './blockedNetwork';
import { TEXT_NO_HANDSHAKE } from './statusText';

// One log of everything the attempt sends, native and HTTP alike, in order.

const OK = { success: true, message: 'connected', mode: 'wireguard', peer_id: '' };
const KEYS = { private_key: 'P'.repeat(43) + '=', public_key: 'Q'.repeat(43) + '=' };
const REPLY = {
  peer_id: 'p2',
  assigned_ip: '10.8.0.2',
  dns_server: ' 10.8.0.1 ',
  server_public_key: 'S'.repeat(43) + '=',
  server_endpoint: 'vpn.example.net:51820',
  client_allowed_ips: ['0.0.0.0/0', '::/0'],
};

function harness(native: Record<string, NativeAnswer>, registration: unknown = { status: 201, body: REPLY }, state: Partial<RootState> = {}) {
  const { log, sent } = scriptNative({ desktop_device_metadata: {}, ...native }, (cmd, args) =>
    cmd === 'disconnect_wireguard' && args['soft'] ? 'disconnect_wireguard soft' : cmd,
  );
  const http = scriptHttp();
  http.on('POST', '/api/v1/wg/peers', () => {
    log.push('POST peers');
    const r = registration as { status: number; body: unknown };
    return response(r.status, r.body);
  });
  for (const id of ['p1', 'p2']) {
    http.on('DELETE', `/api/v1/wg/peers/${id}`, () => {
      log.push(`DELETE ${id}`);
      return response(204);
    });
  }
  const d = fakeRoot({ ...SIGNED_IN, ...state });
  return { d, log, sent, http };
}

const BASE = { wireguard_available: true, generate_wg_keys: KEYS, connect_wireguard: OK };
const HANDSHAKE = 'WireGuard handshake with the VPN server failed; normal internet was left unchanged';

beforeEach(() => {
  localStorage.clear();
  resetSessionForTests(jwt({ exp: nowS() + 3600 }), 'ref');
});
afterEach(() => {
  setSender(null);
  setBridge(null);
  vi.useRealTimers();
});

describe('connectAttempt timelines', () => {
  const plain = ['wireguard_available', 'generate_wg_keys', 'desktop_device_metadata', 'POST peers'];
  test.each<{
    name: string;
    native?: Record<string, NativeAnswer>;
    registration?: unknown;
    state?: Partial<RootState>;
    options?: AttemptOptions;
    result: boolean;
    timeline: string[];
    after: Partial<RootState>;
  }>([
    {
      name: 'success',
      result: true,
      timeline: [...plain, 'connect_wireguard'],
      after: { connected: true, connecting: false, transport: 'udp', activePeerId: 'p2', dnsGateway: '10.8.0.1', statusMsg: '', endpoint: 'vpn.example.net:51820' },
    },
    {
      name: 'registration refused',
      registration: { status: 403, body: { error: 'Peer limit reached' } },
      result: false,
      timeline: plain,
      after: { connected: false, connecting: false, transport: '', statusMsg: TEXT_DEVICE_LIMIT, statusSticky: true, blockedAfterFailure: false },
    },
    {
      name: 'native failure: kill switch without nftables',
      native: { ...BASE, connect_wireguard: { ...OK, success: false, message: 'kill switch failed: nftables not installed' } },
      result: false,
      timeline: [...plain, 'connect_wireguard', 'DELETE p2'],
      after: {
        connected: false,
        statusMsg: 'Kill switch required: install nftables or iptables, then connect again. There is no off option.',
        statusSticky: true,
      },
    },
    {
      name: 'native failure after replacing a running tunnel: the internet stays blocked and Restore internet shows',
      native: {
        ...BASE,
        connect_wireguard: {
          ...OK,
          success: false,
          message: 'privilege operation failed: Could not replace the firewall kill switch; the internet stays blocked until you connect again or restore it',
        },
      },
      result: false,
      timeline: [...plain, 'connect_wireguard', 'DELETE p2'],
      after: {
        connected: false,
        killSwitchBlocked: true,
        statusMsg: 'Could not replace the firewall kill switch; the internet stays blocked until you connect again or restore it',
      },
    },
    {
      name: 'dismissed password prompt',
      native: { ...BASE, connect_wireguard: { ...OK, success: false, message: 'privilege operation failed: Request dismissed' } },
      result: false,
      timeline: [...plain, 'connect_wireguard', 'DELETE p2'],
      after: { connected: false, statusMsg: 'Connect was cancelled at the password prompt. Nothing was changed.', statusSticky: true },
    },
    {
      name: 'no handshake over UDP: the failure stays, and Home may offer Stealth beside it',
      native: { ...BASE, connect_wireguard: { ...OK, success: false, message: `privilege operation failed: ${HANDSHAKE}\n` } },
      result: false,
      timeline: [...plain, 'connect_wireguard', 'DELETE p2'],
      after: { connected: false, statusMsg: TEXT_NO_HANDSHAKE, statusSticky: true, blockedAfterFailure: true, killSwitchBlocked: false },
    },
    {
      name: 'no handshake over Stealth: nothing else to offer',
      state: { transportChoice: 'stealth' },
      registration: { status: 201, body: { ...REPLY, stealth_available: true, stealth_endpoint: 'edge.example.net:443', stealth_path_prefix: '/ws' } },
      native: { ...BASE, connect_wireguard: { ...OK, success: false, message: `privilege operation failed: ${HANDSHAKE}` } },
      result: false,
      timeline: [...plain, 'connect_wireguard', 'DELETE p2'],
      after: { statusMsg: TEXT_NO_HANDSHAKE, blockedAfterFailure: false },
    },
    {
      name: 'no handshake after the card was dismissed during the attempt: not offered again',
      state: { blockedDismissed: true },
      native: { ...BASE, connect_wireguard: { ...OK, success: false, message: `privilege operation failed: ${HANDSHAKE}` } },
      result: false,
      timeline: [...plain, 'connect_wireguard', 'DELETE p2'],
      after: { statusMsg: TEXT_NO_HANDSHAKE, blockedAfterFailure: false },
    },
    {
      name: 'no engine',
      native: { ...BASE, wireguard_available: false },
      result: false,
      timeline: ['wireguard_available'],
      after: { statusMsg: 'WireGuard is unavailable in this build.' },
    },
    {
      name: 'blank DNS server: the new peer is deleted',
      registration: { status: 201, body: { ...REPLY, dns_server: '   ' } },
      result: false,
      timeline: [...plain, 'DELETE p2'],
      after: { statusMsg: 'Server did not provide a DNS gateway; connect aborted to avoid unfiltered public DNS.' },
    },
    {
      name: 'Stealth chosen and not offered',
      state: { transportChoice: 'stealth' },
      result: false,
      timeline: [...plain, 'DELETE p2'],
      after: { statusMsg: 'Stealth is not available on the VPN node yet. Choose UDP only or try again later.', statusSticky: true, transport: '' },
    },
    {
      name: 'Stealth chosen and offered',
      state: { transportChoice: 'stealth' },
      registration: { status: 201, body: { ...REPLY, stealth_available: true, stealth_endpoint: 'edge.example.net:443', stealth_path_prefix: '/ws' } },
      result: true,
      timeline: [...plain, 'connect_wireguard'],
      after: { connected: true, transport: 'stealth', endpoint: 'edge.example.net:443' },
    },
    {
      name: 'previous peer deleted first',
      state: { connected: true, connectionMode: 'wireguard', activePeerId: 'p1' },
      options: { isReconnect: true },
      result: true,
      timeline: ['DELETE p1', ...plain, 'connect_wireguard'],
      after: { activePeerId: 'p2' },
    },
    {
      name: 'a session is up and no reconnect was asked',
      state: { connected: true, activePeerId: 'p1' },
      result: false,
      timeline: [],
      after: { activePeerId: 'p1' },
    },
    {
      name: 'recovery through the kill-switch exception',
      native: { ...BASE, recovery_open: OK, recover_wireguard: OK, recovery_close: OK },
      state: { connected: true, connectionMode: 'wireguard', activePeerId: 'p1', statusMsg: 'Reconnecting…' },
      options: { isReconnect: true, recover: true },
      result: true,
      timeline: ['recovery_open', 'DELETE p1', ...plain, 'recover_wireguard', 'recovery_close'],
      after: { activePeerId: 'p2', statusMsg: '' },
    },
    {
      name: 'failed recovery leaves the status alone',
      native: { ...BASE, recovery_open: OK, recover_wireguard: { ...OK, success: false, message: 'swap failed' }, recovery_close: OK },
      state: { connected: true, connectionMode: 'wireguard', activePeerId: 'p1', statusMsg: 'Reconnecting…' },
      options: { isReconnect: true, recover: true },
      result: false,
      timeline: ['recovery_open', 'DELETE p1', ...plain, 'recover_wireguard', 'DELETE p2', 'recovery_close'],
      after: { statusMsg: 'Reconnecting…', connected: true },
    },
  ])('$name', async ({ native = BASE, registration, state = {}, options = {}, result, timeline, after }) => {
    const h = harness(native, registration, state);
    if (state.transport === undefined && state.connected) h.d.store.set({ transport: 'udp' });
    expect(await connectAttempt(h.d, options)).toBe(result);
    expect(h.log).toEqual(timeline);
    expect(h.d.store.get()).toMatchObject(after);
    expect(h.d.work).toMatchObject({ attemptRunning: false, pendingPeerId: '', recovering: false, ownsRecoveryException: false });
  });

  test('the configuration sent: host prefix, trimmed DNS, local networks left out, the current Shield flags', async () => {
    const flags = { block_malicious: false, block_ads: true, block_adult: true, block_trackers: false };
    const h = harness(BASE, undefined, { excludeLan: true, shieldFlags: flags });
    await connectAttempt(h.d);
    const config = (h.sent('connect_wireguard')[0] as { config: Record<string, unknown> }).config;
    expect(config).toMatchObject({
      private_key: KEYS.private_key,
      address: '10.8.0.2/32',
      dns: '10.8.0.1',
      peer_id: 'p2',
      endpoint_lan: '',
      stealth_endpoint: '',
      allowed_ips: ['::/0', ...LAN_EXCLUDED_RANGES],
      allow_lan: true,
    });
    const [post] = h.http.to('/api/v1/wg/peers');
    expect(JSON.parse(post!.body!)).toMatchObject({ public_key: KEYS.public_key, shield: flags });
  });

  test('a recovery with its budget spent ends quietly and gives up the exception', async () => {
    vi.useFakeTimers();
    const h = harness({
      ...BASE,
      recovery_open: () => new Promise((r) => setTimeout(() => r(OK), 24_500)),
      recovery_close: OK,
    }, undefined, { connected: true, activePeerId: 'p1', connectionMode: 'wireguard' });
    const done = connectAttempt(h.d, { isReconnect: true, recover: true });
    await vi.advanceTimersByTimeAsync(24_500);
    expect(await done).toBe(false);
    expect(h.log).toEqual(['recovery_open', 'recovery_close']);
    expect(h.sent('recovery_close')).toEqual([{ releaseLock: true }]);
    expect(h.sent('recovery_open')).toEqual([{ timeoutSecs: 8 }]);
  });
});

function gate<T>() {
  let open!: (v: T) => void;
  const promise = new Promise<T>((r) => (open = r));
  return { promise, open };
}

// What the person reads when the service's answer to the registration is
// not one the connect can use, and what stays untouched: no tunnel is
// asked for, the blocked-network card stays away, and a peer that was made
// is removed again.
describe('the registration answer in words', () => {
  const portal = '<html><head><title>Hotel Wi-Fi</title></head><body>Room number and password</body></html>';
  const refusedConnection = new Error(
    'error sending request for url (https://api.tesmora.example/api/v1/wg/peers): tcp connect error: Connection refused (os error 111)',
  );
  test.each<[string, { status: number; body: unknown } | Error, string]>([
    ['a 503 page', { status: 503, body: '<html><body><h1>503 Service Unavailable</h1></body></html>' }, troubleText(503)],
    ['the service\'s "internal server error"', { status: 500, body: { error: 'internal server error' } }, troubleText(500)],
    ['the device limit as a code', { status: 409, body: { error: 'peer_limit_reached' } }, TEXT_DEVICE_LIMIT],
    [
      'another refusal of the service\'s',
      { status: 400, body: { error: 'invalid_device_id' } },
      'The TesmoraVPN service turned down the connection (invalid device id). Try again; if it keeps happening, open Help, then Diagnostic information, and click Email to support.',
    ],
    ['a portal\'s page in the service\'s place', { status: 200, body: portal }, TEXT_CAPTIVE],
    ['a portal\'s redirect', { status: 302, body: '' }, TEXT_CAPTIVE],
    ['an answer that is not an object', { status: 201, body: [REPLY] }, TEXT_BAD_CONFIG],
    ['a refused connection to the service', refusedConnection, TEXT_UNREACHABLE],
    ['a request that was cut off', new DOMException('The request was aborted.', 'AbortError'), TEXT_TIMEOUT],
  ])('%s', async (_n, answer, text) => {
    const h = harness(BASE);
    h.http.on('POST', '/api/v1/wg/peers', () => {
      h.log.push('POST peers');
      if (answer instanceof Error || answer instanceof DOMException) throw answer;
      return response(answer.status, answer.body);
    });
    expect(await connectAttempt(h.d)).toBe(false);
    expect(h.log).not.toContain('connect_wireguard');
    expect(h.d.store.get()).toMatchObject({ connected: false, connecting: false, statusMsg: text, statusSticky: true, blockedAfterFailure: false });
  });

  test('a service that stays silent is not blamed on the network: no blocked card, then its own words', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    const h = harness(BASE);
    h.http.on('POST', '/api/v1/wg/peers', (req) => {
      h.log.push('POST peers');
      // Answers only by failing when the request's deadline fires, as the native client does.
      return new Promise((_resolve, reject) => {
        req.signal?.addEventListener('abort', () => reject(new DOMException('The request was aborted.', 'AbortError')));
      });
    });
    const stop = startBlockedDetector(h.d);
    const attempt = connectAttempt(h.d);
    await vi.advanceTimersByTimeAsync(29_000);
    expect(h.d.store.get()).toMatchObject({ connecting: true, awaitingService: true, blocked: { visible: false } });
    await vi.advanceTimersByTimeAsync(1_000);
    expect(await attempt).toBe(false);
    expect(h.d.store.get()).toMatchObject({ statusMsg: TEXT_TIMEOUT, blocked: { visible: false }, blockedAfterFailure: false, awaitingService: false });
    expect(shownCard(h.d.store.get()).visible).toBe(false);
    stop();
  });

  test('a silent service whose failure comes after the person stopped the attempt (sign-out) leaves no message for the next session', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    const h = harness(BASE);
    h.http.on('POST', '/api/v1/wg/peers', (req) => {
      h.log.push('POST peers');
      return new Promise((_resolve, reject) => {
        req.signal?.addEventListener('abort', () => reject(new DOMException('The request was aborted.', 'AbortError')));
      });
    });
    const attempt = connectAttempt(h.d);
    await vi.advanceTimersByTimeAsync(5_000);
    // What a sign-out (or Disconnect) does to an attempt under way.
    h.d.work.userStopped = true;
    h.d.work.stopCount += 1;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(await attempt).toBe(false);
    expect(h.d.store.get()).toMatchObject({ statusMsg: '', statusSticky: false, blockedAfterFailure: false });
  });

  test('once the service has answered, a bring-up that hears nothing over UDP still shows the card after ten seconds', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    let finish!: (r: typeof OK) => void;
    const h = harness({ ...BASE, connect_wireguard: () => new Promise<typeof OK>((resolve) => (finish = resolve)) });
    const stop = startBlockedDetector(h.d);
    const attempt = connectAttempt(h.d);
    await vi.waitFor(() => expect(h.log).toContain('connect_wireguard'));
    expect(h.d.store.get().awaitingService).toBe(false);
    await vi.advanceTimersByTimeAsync(9_500);
    expect(h.d.store.get().blocked.visible).toBe(false);
    await vi.advanceTimersByTimeAsync(500);
    expect(h.d.store.get().blocked).toMatchObject({ visible: true, offerStealth: true });
    finish({ ...OK, success: false, message: HANDSHAKE });
    expect(await attempt).toBe(false);
    stop();
  });

  // Each of these would have reached the native side as characters of a
  // string, a number where a list belongs, or a field it cannot read.
  test.each<[string, Record<string, unknown>]>([
    ['ranges as a string', { client_allowed_ips: '0.0.0.0/0' }],
    ['ranges as a number', { client_allowed_ips: 42 }],
    ['ranges as an object', { client_allowed_ips: { v4: '0.0.0.0/0' } }],
    ['a number among the ranges', { client_allowed_ips: ['0.0.0.0/0', 7] }],
    ['the older ranges field as a string', { client_allowed_ips: undefined, allowed_ips: '::/0' }],
    ['an address as a number', { assigned_ip: 167772162 }],
    ['a key that is not one', { server_public_key: 'not a key' }],
    ['an endpoint as an object', { server_endpoint: { host: 'vpn.example.net', port: 51820 } }],
    ['a DNS gateway as a list', { dns_server: ['10.8.0.1'] }],
    ['a Stealth endpoint as a number', { stealth_endpoint: 443 }],
  ])('a reply with %s is refused before anything runs', async (_n, change) => {
    const h = harness(BASE, { status: 201, body: { ...REPLY, ...change } }, { excludeLan: true });
    expect(await connectAttempt(h.d)).toBe(false);
    expect(h.log).toEqual(['wireguard_available', 'generate_wg_keys', 'desktop_device_metadata', 'POST peers', 'DELETE p2']);
    expect(h.d.store.get()).toMatchObject({ connected: false, statusMsg: TEXT_BAD_CONFIG, statusSticky: true, activePeerId: '' });
  });
});

describe('the connect watchdog', () => {
  test('a prompt still open after 90 s: the soft disconnect is refused and the attempt goes on', async () => {
    vi.useFakeTimers();
    const connect = gate<unknown>();
    const h = harness({ ...BASE, connect_wireguard: () => connect.promise, disconnect_wireguard: { ...OK, message: 'WireGuard connect still in progress' } });
    const stop = startConnectWatchdog(h.d);
    const done = connectAttempt(h.d);
    await vi.advanceTimersByTimeAsync(90_000);
    expect(h.log.at(-1)).toBe('disconnect_wireguard soft');
    expect(h.d.store.get()).toMatchObject({ connecting: true, statusMsg: '' });
    connect.open(OK);
    expect(await done).toBe(true);
    expect(h.d.store.get().connected).toBe(true);
    stop();
  });

  test('"fail" shows the time-out, deletes the pending peer, and no second attempt starts meanwhile', async () => {
    vi.useFakeTimers();
    const connect = gate<unknown>();
    const h = harness({ ...BASE, connect_wireguard: () => connect.promise, disconnect_wireguard: { ...OK, message: 'disconnected' } });
    const stop = startConnectWatchdog(h.d);
    const done = connectAttempt(h.d);
    await vi.advanceTimersByTimeAsync(90_000);
    expect(h.d.store.get()).toMatchObject({
      connecting: false,
      connected: false,
      statusMsg: 'Connection timed out. Check your network and try again.',
      statusSticky: true,
    });
    expect(h.log).toContain('DELETE p2');
    expect(await connectAttempt(h.d)).toBe(false);
    expect(h.log.filter((e) => e === 'POST peers')).toHaveLength(1);
    connect.open({ ...OK, success: false, message: 'privilege operation failed: dismissed' });
    expect(await done).toBe(false);
    stop();
  });
});

describe('Connect and Disconnect', () => {
  test('a second Connect click during an attempt does nothing', async () => {
    const connect = gate<unknown>();
    const h = harness({ ...BASE, recovery_close: OK, connect_wireguard: () => connect.promise });
    const first = onConnect(h.d);
    await vi.waitFor(() => expect(h.log).toContain('connect_wireguard'));
    await onConnect(h.d);
    connect.open(OK);
    await first;
    expect(h.log.filter((e) => e === 'connect_wireguard')).toHaveLength(1);
    expect(h.sent('recovery_close')).toEqual([{ releaseLock: false }]);
  });

  test('a Disconnect during an attempt stays: the attempt takes down what it brought up', async () => {
    const connect = gate<unknown>();
    const h = harness({ ...BASE, recovery_close: OK, connect_wireguard: () => connect.promise, disconnect_wireguard: OK });
    const attempt = connectAttempt(h.d);
    await vi.waitFor(() => expect(h.log).toContain('connect_wireguard'));
    await onDisconnect(h.d);
    // Nothing was up yet, so the Disconnect itself sends no teardown.
    expect(h.log).not.toContain('disconnect_wireguard');
    connect.open(OK);
    expect(await attempt).toBe(false);
    expect(h.log.slice(-2)).toEqual(['disconnect_wireguard', 'DELETE p2']);
    expect(h.d.store.get()).toMatchObject({ connected: false, connecting: false, activePeerId: '', statusMsg: '' });
  });

  test.each([
    ['clean teardown', OK, ''],
    ['teardown failed', { ...OK, success: false, message: '' }, 'Disconnected. If the internet stays blocked, the kill switch may still be on.'],
    ['prompt dismissed, nothing left', { ...OK, success: false, message: 'disconnect authorization dismissed' }, ''],
    ['rejected call', new Error('bridge gone'), 'Disconnected. If the internet stays blocked, the kill switch may still be on.'],
  ])('Disconnect: %s', async (_name, answer, status) => {
    const h = harness({ recovery_close: OK, disconnect_wireguard: answer }, undefined, {
      connected: true,
      connectionMode: 'wireguard',
      activePeerId: 'p1',
      transport: 'udp',
      dnsGateway: '10.8.0.1',
    });
    await onDisconnect(h.d);
    expect(h.log).toEqual(['recovery_close', 'disconnect_wireguard', 'DELETE p1']);
    expect(h.d.store.get()).toMatchObject({ connected: false, connectionMode: '', activePeerId: '', transport: '', dnsGateway: null, statusMsg: status });
  });

  test('Disconnect with no session and no peer sends no teardown', async () => {
    const h = harness({ recovery_close: OK });
    await onDisconnect(h.d);
    expect(h.log).toEqual(['recovery_close']);
    expect(h.d.store.get().statusMsg).toBe('');
  });

  test('Disconnect cancels a pending reconnect', async () => {
    const h = harness({ recovery_close: OK });
    const fired = vi.fn();
    h.d.work.reconnectTimer = setTimeout(fired, 0);
    await onDisconnect(h.d);
    await new Promise((r) => setTimeout(r, 5));
    expect(fired).not.toHaveBeenCalled();
  });
});
